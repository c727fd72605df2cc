// Backup files carry the minute they were made in their name
// ("mavlet_2026-05-01_14-30.db", local time), so a second backup within the
// same minute cannot be made: the page says so instead of offering a button
// that fails.

const two = (n: number) => String(n).padStart(2, "0");

// "2026-05-01_14-30" for a local time.
export function minuteKey(when: Date): string {
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}_${two(when.getHours())}-${two(when.getMinutes())}`;
}

// The minute in a backup's file name, or null for a name of another form.
export function backupMinute(path: string): string | null {
  const name = path.split(/[/\\]/).pop() ?? "";
  const match = /^(?:mavlet|velko)_(\d{4}-\d{2}-\d{2}_\d{2}-\d{2})\.db$/.exec(name);
  return match ? match[1] : null;
}

// When a backup of the current minute exists: the start of the next minute,
// the first moment a new one can be made. Null when one can be made now.
export function nextBackupTime(paths: string[], now: Date): Date | null {
  const current = minuteKey(now);
  if (!paths.some((p) => backupMinute(p) === current)) return null;
  const next = new Date(now);
  next.setSeconds(0, 0);
  next.setMinutes(next.getMinutes() + 1);
  return next;
}

export function clockText(when: Date): string {
  return `${two(when.getHours())}:${two(when.getMinutes())}`;
}
