// Trickplay previews: the WebVTT index maps time spans to rectangles of one
// sprite sheet ("/trickplay/<id>.jpg#xywh=x,y,w,h").

export interface TrickplayCue {
  start: number;
  end: number;
  url: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

export const TILE_WIDTH = 160;
export const TILE_HEIGHT = 90;

// "hh:mm:ss.mmm" or "mm:ss.mmm" to seconds; NaN when unreadable.
export function parseVttTime(text: string): number {
  const parts = text.trim().split(":");
  if (parts.length < 2 || parts.length > 3) return NaN;
  let seconds = 0;
  for (const part of parts) {
    if (!/^\d+(\.\d+)?$/.test(part)) return NaN;
    seconds = seconds * 60 + Number(part);
  }
  return seconds;
}

export function parseTrickplayVtt(text: string): TrickplayCue[] {
  const cues: TrickplayCue[] = [];
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  for (let i = 0; i < lines.length; i++) {
    const timing = lines[i].split("-->");
    if (timing.length !== 2) continue;
    const start = parseVttTime(timing[0]);
    const end = parseVttTime(timing[1].trim().split(/\s+/)[0]);
    const payload = (lines[i + 1] ?? "").trim();
    const match = /^(.*)#xywh=(\d+),(\d+),(\d+),(\d+)$/.exec(payload);
    if (Number.isNaN(start) || Number.isNaN(end) || !match) continue;
    cues.push({
      start,
      end,
      url: match[1],
      x: Number(match[2]),
      y: Number(match[3]),
      w: Number(match[4]),
      h: Number(match[5]),
    });
    i++;
  }
  return cues;
}

export function cueAt(cues: TrickplayCue[], time: number): TrickplayCue | null {
  if (cues.length === 0) return null;
  for (const cue of cues) {
    if (time >= cue.start && time < cue.end) return cue;
  }
  return time < cues[0].start ? cues[0] : cues[cues.length - 1];
}

// Card scrubbing works from the sheet alone: the tiles are laid out row by
// row, so a horizontal position picks a tile by its index. `tileCount` is the
// number of tiles that the sheet's size allows; the last row may be partly
// empty, so `frames` (from the duration) narrows it when known.
export function tileForFraction(
  fraction: number,
  sheetWidth: number,
  sheetHeight: number,
  frames?: number,
  tileWidth = TILE_WIDTH,
  tileHeight = TILE_HEIGHT,
): { x: number; y: number; index: number } | null {
  const columns = Math.floor(sheetWidth / tileWidth);
  const rows = Math.floor(sheetHeight / tileHeight);
  if (columns < 1 || rows < 1) return null;
  let count = columns * rows;
  if (frames && frames > 0 && frames <= count) count = frames;
  const clamped = Math.min(Math.max(fraction, 0), 1);
  const index = Math.min(count - 1, Math.floor(clamped * count));
  return { x: (index % columns) * tileWidth, y: Math.floor(index / columns) * tileHeight, index };
}

// Number of sheet frames of a video, with the default interval of five seconds.
export function expectedFrames(durationSeconds: number | null, interval = 5): number | undefined {
  if (!durationSeconds || durationSeconds <= 0) return undefined;
  return Math.ceil(durationSeconds / interval);
}
