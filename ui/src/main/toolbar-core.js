// The frame's plain rules: the application menu and the preview's context menu as
// data, the Lite settings, paths scrubbed from recorded problems, and the
// diagnostics text sent with a support request. Pure; tested in node.
import { formatAccelerator, shortcutFor } from '../theme.js';
import { defaultTemplate } from '../filename-names.js';

// ---- menus ------------------------------------------------------------------------------
//
// A menu is a list of items: {text, accelerator?, enabled, action: [name, ...args]},
// check items with `checked`, submenus with `items`, and the system's own items
// {item: "Separator" | "CloseWindow" | "Quit" | "Copy" | "Paste" | "SelectAll"}.
// The region turns each action into a call of the component's method of that name.

const SEPARATOR = Object.freeze({ item: 'Separator' });

/** The application menu. `form` is "full" (accelerators from the preferences),
 *  "recording" (none, while Settings records a shortcut) or "chooser" (the
 *  first-launch chooser is open: the page's own items and the Edit, View and Help
 *  menus disabled, no accelerators, no Close Window). `clearable`: a document is
 *  shown or an open is on its way, which Clear ends. */
export function appMenu({ form, prefs, lite, clearable }) {
  const chooser = form === 'chooser';
  const accelerated = form === 'full';
  const own = !chooser;
  const item = (text, shortcut, action, enabled = own) => {
    const out = { text, enabled, action };
    const accelerator = accelerated && shortcut ? shortcutFor(prefs, shortcut) : '';
    if (accelerator) out.accelerator = accelerator;
    return out;
  };
  const file = [
    item('Open…', 'open', ['openDialog']),
    item('Save…', 'save', ['saveDialog']),
    { ...item('Clear', 'clear', ['clearImage'], clearable && own), id: 'file-clear' },
    SEPARATOR,
    ...(chooser ? [] : [{ item: 'CloseWindow' }, SEPARATOR]),
    { item: 'Quit' },
  ];
  const edit = [{ item: 'Copy' }, { item: 'Paste' }, { item: 'SelectAll' }, SEPARATOR,
    item('Settings…', 'settings', ['showSettings', null])];
  const view = [
    item('Zoom In', 'zoomIn', ['zoomBy', 2]),
    item('Zoom Out', 'zoomOut', ['zoomBy', 0.5]),
    item('Actual Pixels', 'actualSize', ['actualSize']),
    item('Natural Size', 'naturalSize', ['naturalSize']),
    item('Zoom to Fit', 'zoomFit', ['zoomToFit']),
    SEPARATOR,
    item('Show/Hide Inspector', 'inspector', ['toggleInspector']),
    SEPARATOR,
    item('Show Optimized', 'viewOptimized', ['setView', 'optimized']),
    item('Split Comparison', 'viewSplit', ['toggleView', 'split']),
    item('Show Original', 'viewOriginal', ['toggleView', 'original']),
    item('Rotate Split', 'rotateSplit', ['rotateSplit', 90]),
    SEPARATOR,
    item('Fewer Colors', 'fewer', ['nudge', -1]),
    item('More Colors', 'more', ['nudge', 1]),
    SEPARATOR,
    { text: 'Lite Mode', checked: lite, enabled: own, action: ['setMode', 'lite'] },
    { text: 'Pro Mode', checked: !lite, enabled: own, action: ['setMode', 'pro'] },
  ];
  const help = [
    item('Lumenfold Website', null, ['openWebsite']),
    item('Version History', null, ['openVersionHistory']),
    SEPARATOR,
    item('Contact Support…', null, ['openSupport']),
    SEPARATOR,
    item('Check for Updates…', null, ['checkForUpdates', true]),
    item('About Lumenfold', null, ['showAbout']),
  ];
  return [
    { text: 'File', enabled: true, items: file },
    { text: 'Edit', enabled: own, items: edit },
    { text: 'View', enabled: own, items: view },
    { text: 'Help', enabled: own, items: help },
  ];
}

/** The preview's context menu (no accelerators). */
export function previewMenuItems({ hasDpi, viewMode }) {
  return [
    { text: 'Zoom In', enabled: true, action: ['zoomBy', 2] },
    { text: 'Zoom Out', enabled: true, action: ['zoomBy', 0.5] },
    { text: 'Actual Pixels', enabled: true, action: ['actualSize'] },
    { text: 'Natural Size', enabled: Boolean(hasDpi), action: ['naturalSize'] },
    { text: 'Zoom to Fit', enabled: true, action: ['zoomToFit'] },
    SEPARATOR,
    { text: 'Optimized', checked: viewMode === 'optimized', enabled: true, action: ['setView', 'optimized'] },
    { text: 'Split Comparison', checked: viewMode === 'split', enabled: true, action: ['setView', 'split'] },
    { text: 'Original', checked: viewMode === 'original', enabled: true, action: ['setView', 'original'] },
    SEPARATOR,
    { text: 'Rotate Split', enabled: viewMode === 'split', action: ['rotateSplit', 90] },
    SEPARATOR,
    { text: 'Save…', enabled: true, action: ['saveDialog'] },
    { text: 'Clear', enabled: true, action: ['clearImage'] },
  ];
}

/** The display text of an action's binding, "" when it has none. */
export const shortcutLabel = (prefs, id) => formatAccelerator(shortcutFor(prefs, id));

// ---- Lite ---------------------------------------------------------------------------------

/** What Lite forces, from the preferences' defaults: the settings and `imageOptim`. */
export function liteSettings(d) {
  const defaults = d ?? {};
  return {
    settings: {
      method: defaults.method,
      speed: defaults.speed,
      compression: defaults.compression,
      minQuality: defaults.minQuality,
      posterizeBits: defaults.posterizeBits,
      keepDpi: defaults.keepDpi,
      format: defaults.format,
      lossy: Boolean(defaults.webpLossy),
      trim: Boolean(defaults.trim),
      resizePct: 100,
      filenameTemplate: typeof defaults.filenameTemplate === 'string' && defaults.filenameTemplate
        ? defaults.filenameTemplate : defaultTemplate,
    },
    imageOptim: Boolean(defaults.imageOptim),
  };
}

/** Whether the current settings differ from what Lite forces. */
export function liteDiffers(settings, imageOptim, forced) {
  const current = settings ?? {};
  return Boolean(imageOptim) !== forced.imageOptim
    || Object.entries(forced.settings).some(([key, value]) => current[key] !== value);
}

// ---- problems and diagnostics ------------------------------------------------------------------

const PLACEHOLDER = '[a file]';
// A path runs up to white space, a quote, a parenthesis or an angle bracket.
const HOME_PATH = /~[/\\][^\s"'`‘’“”()<>]*/g;
const ABSOLUTE_PATH = /(?<![A-Za-z0-9_:/\\])(?:[A-Za-z]:\\|\\\\|\/)[^\s"'`‘’“”()<>]*/g;
const PREFIX = /^(?:[A-Za-z]:\\|\\\\|\/)/;

// The replacement keeps a colon, comma or semicolon that ends the match, so that
// "Couldn't save /a/b.png: denied" still reads "Couldn't save [a file]: denied".
function keepingTail(match) {
  const tail = /[:,;]+$/.exec(match)?.[0] ?? '';
  return PLACEHOLDER + tail;
}

/** A text with paths replaced by "[a file]": the open document's path and name,
 *  then "~/…" paths, then absolute paths with at least one more separator. */
export function scrubPaths(text, docPath = '', docName = '') {
  let out = String(text ?? '');
  const known = [docPath, docName].filter((s) => typeof s === 'string' && s.length > 2)
    .sort((a, b) => b.length - a.length);
  for (const s of known) out = out.split(s).join(PLACEHOLDER);
  out = out.replace(HOME_PATH, keepingTail);
  return out.replace(ABSOLUTE_PATH, (match) => {
    const rest = match.slice(PREFIX.exec(match)[0].length);
    return /[/\\]/.test(rest) ? keepingTail(match) : match;
  });
}

const two = (n) => String(n).padStart(2, '0');

/** The local time as hours, minutes and seconds: "14:03:09". */
export const clockTime = (date) => `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;

/** The problems list after one more error: the last five. */
export function withProblem(problems, at, text) {
  return [...(problems ?? []), { at, text }].slice(-5);
}

const commas = (n) => Math.round(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');

/** The diagnostics text of a support request. */
export function diagnosticsText(facts) {
  const { mode, doc, colors, canTrim, settingsJson, stats, busy, previewError, window: win, problems, fmtKB } = facts;
  const lines = [`Mode: ${mode === 'pro' ? 'Pro' : 'Lite'}`];
  if (doc) {
    const dpi = Array.isArray(doc.dpi) ? `, ${Math.round(doc.dpi[0])}×${Math.round(doc.dpi[1])} DPI` : '';
    const count = Number.isFinite(colors) ? `, ${commas(colors)} colors` : '';
    lines.push(`Image: ${String(doc.format ?? '').toUpperCase()}, ${doc.width} × ${doc.height}, `
      + `${doc.hasAlpha ? 'with' : 'without'} transparency${dpi}, ${fmtKB(doc.originalSize)}${count}`);
    if (canTrim && Array.isArray(doc.trim)) lines.push(`Trimmable to: ${doc.trim[2]} × ${doc.trim[3]}`);
    lines.push(`Settings: ${settingsJson}`);
    if (stats) {
      const p = doc.originalSize ? Math.round((stats.bytes * 100) / doc.originalSize - 100) : 0;
      const parts = [`${fmtKB(stats.bytes)} (${p > 0 ? '+' : ''}${p}%)`, `${stats.width} × ${stats.height}`];
      if (stats.colors !== null && stats.colors !== undefined) parts.push(`${stats.colors} colors`);
      if (stats.quality !== null && stats.quality !== undefined) parts.push(`quality ${stats.quality}`);
      if (stats.millis !== null && stats.millis !== undefined) parts.push(`${stats.millis} ms`);
      lines.push(`Result: ${parts.join(', ')}`);
    } else {
      lines.push(`Result: none yet${busy ? ' (working)' : ''}`);
    }
    if (previewError) lines.push('Preview: this format can\'t be shown here');
  } else {
    lines.push('Image: none open');
  }
  lines.push(`Window: ${win.width} × ${win.height}, ${win.dpr}x`);
  if (problems && problems.length) {
    lines.push('Recent problems:');
    for (const problem of problems) lines.push(`  ${problem.at}  ${problem.text}`);
  }
  return lines.join('\n');
}
