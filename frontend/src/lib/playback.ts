// How the player plays an item: the file as it is, or the server's live
// conversion where the browser cannot decode it.
import type { MediaItem, TaskInfo } from "./types";

// Sound codecs (as the probe names them) that many browsers cannot decode,
// with the type a browser is asked about. A video with such sound plays
// without an error and without a sound, so the player asks first.
const SOUND_TYPES: Record<string, [string, string]> = {
  ac3: ['audio/mp4; codecs="ac-3"', "AC-3"],
  eac3: ['audio/mp4; codecs="ec-3"', "E-AC-3"],
  dts: ['audio/mp4; codecs="dtsc"', "DTS"],
  truehd: ['audio/mp4; codecs="mlpa"', "TrueHD"],
  mlp: ['audio/mp4; codecs="mlpa"', "MLP"],
};

// The name of the item's sound codec when this browser cannot decode it
// (`canPlay` answers as HTMLMediaElement.canPlayType does), else null.
export function undecodableSound(codec: string | null | undefined, canPlay: (type: string) => string): string | null {
  const known = SOUND_TYPES[(codec ?? "").trim().toLowerCase()];
  return known && canPlay(known[0]) === "" ? known[1] : null;
}

export function browserCanPlay(type: string): string {
  return typeof document === "undefined" ? "" : document.createElement("video").canPlayType(type);
}

export const SEEK_NOTICE =
  "The live conversion always starts at the beginning, so seeking jumps back to 0:00. Convert the file to MP4 once to play it directly and seek.";

// Where the MP4 conversion of an item stands, from the server's task list
// and the item's stored path (which the conversion changes when it is done).
export type Conversion =
  | { state: "running"; percent: number }
  | { state: "done" }
  | { state: "failed" }
  | { state: "waiting" };

export function conversionOf(tasks: TaskInfo[], item: Pick<MediaItem, "id">): Conversion {
  const task = tasks.find((t) => t.id === `convert_${item.id}`);
  if (!task) return { state: "waiting" };
  if (task.status === "error") return { state: "failed" };
  if (task.status === "done") return { state: "done" };
  const percent = task.total > 0 ? Math.min(100, Math.round((task.current / task.total) * 100)) : 0;
  return { state: "running", percent };
}
