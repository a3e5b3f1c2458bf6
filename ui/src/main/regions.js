// Assembles the main window's component from its regions (see ../main.js for the
// contract). Pure: tested in node.

/** Methods that every region may define; the component's method of that name calls
 *  each region's in merge order. */
export const HOOKS = Object.freeze(['init', 'preferencesChanged']);

function runHook(region, hook, fn, self, args) {
  const report = (error) => console.error(`main window: ${region}.${hook} failed:`, error);
  try {
    const result = fn.apply(self, args);
    if (result && typeof result.then === 'function') result.then(undefined, report);
  } catch (error) {
    report(error);
  }
}

/** Defines `key` on `target` unless another owner already has: two owners of one
 *  name would silently replace each other's field. */
function defineOnce(target, owners, owner, key, descriptor) {
  if (owners.has(key)) {
    throw new Error(`main window: ${String(key)} is defined by both ${owners.get(key)} and ${owner}`);
  }
  owners.set(key, owner);
  Object.defineProperty(target, key, descriptor);
}

/** One region's object from the objects of the files it is cut into (a region file
 *  per concern: `[['stage', …], ['stage-zoom', …]]`): copied as descriptors, so
 *  getters stay getters; a name defined by two parts throws. Hooks are plain names
 *  here: a region keeps its `init` in one part. */
export function joinParts(parts) {
  const joined = {};
  const owners = new Map();
  for (const [part, object] of parts) {
    const descriptors = Object.getOwnPropertyDescriptors(object);
    for (const key of Reflect.ownKeys(descriptors)) defineOnce(joined, owners, part, key, descriptors[key]);
  }
  return joined;
}

/** One object from the regions' objects: properties are copied as descriptors (so
 *  getters stay getters), a name defined by two regions throws, hooks are chained,
 *  and `reach`/`reached` share named milestones between the regions. */
export function mergeRegions(regions) {
  const merged = {};
  const owners = new Map();
  const hooks = new Map(HOOKS.map((name) => [name, []]));

  // Milestones live in this closure, outside the component's reactive data (a
  // promise wrapped in a reactive proxy no longer works).
  const milestones = new Map();
  const milestone = (name) => {
    if (!milestones.has(name)) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      milestones.set(name, { promise, resolve, done: false });
    }
    return milestones.get(name);
  };
  const builtIn = {
    /** Marks a named step of the start-up as done. */
    reach(name) {
      const entry = milestone(name);
      entry.done = true;
      entry.resolve();
    },
    /** Resolves once the named step has been reached (at once if it has). */
    reached(name) {
      return milestone(name).promise;
    },
    /** Whether the named step has been reached. */
    hasReached(name) {
      return milestones.has(name) && milestones.get(name).done;
    },
  };

  for (const [region, part] of [['main', builtIn], ...regions]) {
    const descriptors = Object.getOwnPropertyDescriptors(part);
    for (const key of Reflect.ownKeys(descriptors)) {
      const descriptor = descriptors[key];
      if (hooks.has(key) && region !== 'main') {
        if (typeof descriptor.value !== 'function') throw new Error(`main window: ${region}.${String(key)} is not a function`);
        hooks.get(key).push([region, descriptor.value]);
        continue;
      }
      defineOnce(merged, owners, region, key, descriptor);
    }
  }
  for (const [hook, list] of hooks) {
    Object.defineProperty(merged, hook, {
      value(...args) {
        for (const [region, fn] of list) runHook(region, hook, fn, this, args);
      },
      enumerable: true, writable: true, configurable: true,
    });
  }
  return merged;
}
