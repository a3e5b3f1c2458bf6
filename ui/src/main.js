// The main window's page module: one Alpine component, `app`, on the page's
// outermost element, assembled from one module per region.
//
// How a region plugs in
// - Markup: ui/pages/main/<region>.html. index.html includes the partials at fixed
//   places with `<!-- include: main/<name>.html -->`; a partial may include
//   others (the status bar holds the MCP box and the update area). Every partial
//   is included exactly once, or the build fails. An empty partial renders nothing.
// - Code: ui/src/main/<region>.js default-exports a function that returns a plain
//   object of fields, getters and methods. The build bundles these files into this
//   module; they are not assets of their own. A region of several concerns is cut
//   into files (<region>-<concern>.js) that its own file joins with `joinParts`
//   (regions.js), which copies getters as getters; the stage is one.
// - Merge: the objects are merged in the order of `regions` below into the one
//   component. Getters stay getters. A name defined by two regions stops the page
//   with an error naming both, so no region silently replaces another's field.
// - Calls between regions go through `this`: every field and method of every
//   region is on the same component (`this.openDialog()`, `this.status = …`).
//   List at the top of your region file what other regions may use.
// - Hooks: a region may define `init()` and `preferencesChanged(old, next)`. The
//   component's method of that name calls each region's in merge order, without
//   waiting for one another (a hook may be async; its failure is logged and does
//   not stop the others). Alpine calls `init` once as the component starts; the
//   document region calls `preferencesChanged` on every `preferences-changed`,
//   after normalising the payload into `prefs` and applying a changed scheme.
// - Order across regions: a start-up step that needs another region's step waits
//   for a named milestone: `await this.reached('preferences')` resolves once some
//   region has called `this.reach('preferences')` (at once when it already has);
//   `this.hasReached(name)` tells without waiting. Milestones in use:
//     'preferences'  document: `prefs` is loaded and its colour scheme applied.
//   Add new ones here with the region that reaches them.
import Alpine from 'alpinejs';
import { latestShow } from './shared/latest-show.js';
import { iconDirective } from './icons.js';
import { registerFilenameField, registerInfoTip } from './catalog.js';
import { mergeRegions } from './main/regions.js';
import { movableDirective } from './main/movable.js';
import { longHtmlDirective } from './main/long-html.js';
import documentRegion from './main/document.js';
import inspectorRegion from './main/inspector.js';
import stageRegion from './main/stage.js';
import toolbarRegion from './main/toolbar.js';
import updatesRegion from './main/updates.js';
import mcpBoxRegion from './main/mcp-box.js';
// The other shared modules of the main page (also preloaded by its head).
import './theme.js';
import './filename-names.js';
import './index.js';
import './dist-js.js';
import './notes.js';
import './CHANGELOG.js';
import './mcp-activity.js';

const regions = [
  ['document', documentRegion],
  ['inspector', inspectorRegion],
  ['stage', stageRegion],
  ['toolbar', toolbarRegion],
  ['updates', updatesRegion],
  ['mcpBox', mcpBoxRegion],
];

Alpine.plugin(iconDirective);
Alpine.plugin(registerInfoTip);
Alpine.plugin(registerFilenameField);
Alpine.plugin(movableDirective);
Alpine.plugin(longHtmlDirective);
Alpine.data('app', () => mergeRegions(regions.map(([name, region]) => [name, region()])));
Alpine.plugin(latestShow);
Alpine.start();
