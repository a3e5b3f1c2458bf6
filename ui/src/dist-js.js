// The page-side binding of the framework's opener plugin.
import { invoke } from './theme.js';

/** Opens a web, mail or telephone address with the desktop's default program (or
 *  with the named application). Callers ignore a failure to open. */
export function openUrl(url, withApp) {
  return invoke('plugin:opener|open_url', { url, with: withApp == null ? null : withApp });
}
