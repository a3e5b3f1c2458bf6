// PLACEHOLDER until the real icon module lands: the icons module's interface with
// no drawings, so that the pages build and start. Replace wholesale.
export const iconRegistry = Object.freeze({});
export const iconVariants = Object.freeze({});

export function icon() {
  return '';
}

export function iconCursor(name, angle = 0, fallback = 'default') {
  return fallback;
}

export function iconDirective(Alpine) {
  Alpine.directive('icon', () => {});
}

export function fillIcons() {}
