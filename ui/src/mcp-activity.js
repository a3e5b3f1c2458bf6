// The texts shown for one MCP activity-log record: its time, the app that called, what
// was called and one line of what happened. Plain text: pages bind it with x-text.

const present = (v) => (typeof v === 'string' && v !== '' ? v : null);

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The two parts of a record's time: `day`, the month and day when that is not
 *  today (else empty), and `clock`, the time of day. The MCP Log's narrow layout
 *  may put them on two lines. */
export function logTimeParts(record, now = new Date()) {
  const at = new Date(record?.ts);
  if (Number.isNaN(at.getTime())) return { day: '', clock: '' };
  const clock = at.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  const day = sameLocalDay(at, now) ? '' : at.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  return { day, clock };
}

export function logTime(record, now = new Date()) {
  const { day, clock } = logTimeParts(record, now);
  return day ? `${day} ${clock}` : clock;
}

export function logSource(record) {
  const client = present(record?.client);
  if (client) return client;
  const parent = present(record?.parent);
  const name = parent && parent.replace(/ \(pid \d+\)$/, '');
  return name || 'Unknown app';
}

export function logWhat(record) {
  return present(record?.tool) ?? present(record?.method) ?? '';
}

// The last component of a path, Windows or POSIX; empty for anything but a text.
const fileName = (value) => (typeof value === 'string' ? value.split(/[/\\]/).pop() : '');

export function logSummary(record) {
  const r = record ?? {};
  const path = fileName(r.args?.path);
  const result = r.result ?? {};
  if (r.blocked) {
    return `${path} — refused, the server is off`.replace(/^ — /, '');
  }
  if (r.ok === false) {
    return [path, r.error == null ? '' : String(r.error)].filter(Boolean).join(' — ');
  }
  if (r.tool === 'compress_image') {
    const saved = result.savedPercent;
    let change = '';
    if (saved !== null && saved !== undefined) {
      change = saved > 0 ? `, ${saved}% smaller` : `, ${Math.abs(saved)}% larger (warned)`;
    }
    return `${path} → ${fileName(result.output)}${change}`;
  }
  if (r.tool === 'image_info') {
    return result.width ? `${path}, ${result.width} × ${result.height}` : path;
  }
  if (r.method === 'tools/list') return `${result.tools ?? 0} tools`;
  if (r.method === 'initialize') return `Connected (protocol ${present(result.protocolVersion) ?? '?'})`;
  return '';
}
