// The page-side binding of the framework's dialog plugin: open and save dialogs, a
// message with chosen buttons, and a yes/no question.
import { invoke } from './theme.js';

/** A file-open dialog: the chosen path, or null. Options as the plugin takes them,
 *  e.g. {multiple: false, filters: [{name: "Images", extensions: ["png"]}]}. */
export function open(options = {}) {
  return invoke('plugin:dialog|open', { options });
}

/** A file-save dialog: the chosen path, or null. Options: {defaultPath, filters}. */
export function save(options = {}) {
  return invoke('plugin:dialog|save', { options });
}

/** A message with up to two buttons; answers the label of the button pressed.
 *  Options: {title, kind: "info"|"warning"|"error", buttons: {ok, cancel}}. */
export function message(text, options = {}) {
  const o = typeof options === 'string' ? { title: options } : options || {};
  return invoke('plugin:dialog|message', {
    message: text,
    title: o.title == null ? null : o.title,
    kind: o.kind == null ? null : o.kind,
    buttons: o.buttons || null,
  });
}

/** A yes/no question: true when the OK button is pressed. The buttons are the
 *  given okLabel and cancelLabel (defaults "Yes" and "No"), or the plain Yes/No
 *  pair when no label is given. */
export async function ask(text, options = {}) {
  const o = typeof options === 'string' ? { title: options } : options || {};
  const labelled = Boolean(o.okLabel || o.cancelLabel);
  const ok = o.okLabel || 'Yes';
  const buttons = labelled ? { ok, cancel: o.cancelLabel || 'No' } : 'YesNo';
  const pressed = await message(text, { title: o.title, kind: o.kind, buttons });
  return pressed === ok;
}
