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
  "The live conversion plays from the beginning: a click on the seek bar moves only within what has arrived so far. Convert the file to MP4 once to play it directly and seek anywhere.";

// What a click past the part of the live conversion that has arrived says,
// with that part's end in words ("1:23").
export function notArrivedText(arrived: string): string {
  return `Not converted that far yet: the live conversion has reached ${arrived}. Convert the file to MP4 to seek anywhere.`;
}

// Where the MP4 conversion of an item stands, from the server's task list.
export type Conversion =
  | { state: "running"; percent: number }
  | { state: "done" }
  | { state: "failed"; message: string }
  | { state: "waiting" };

export function conversionOf(tasks: TaskInfo[], item: Pick<MediaItem, "id">): Conversion {
  const task = tasks.find((t) => t.id === `convert_${item.id}`);
  if (!task) return { state: "waiting" };
  if (task.status === "error" || task.status === "stopped") return { state: "failed", message: task.message ?? "" };
  if (task.status === "done") return { state: "done" };
  const percent = task.total > 0 ? Math.min(100, Math.round((task.current / task.total) * 100)) : 0;
  return { state: "running", percent };
}

// Whether the stored item is another file than the one the page shows: a
// conversion changes its path (an .mkv or .avi becomes an .mp4) or, for an
// MP4 converted under its own name, its codecs.
export function fileChanged(
  shown: Pick<MediaItem, "path" | "codec_video" | "codec_audio">,
  stored: Pick<MediaItem, "path" | "codec_video" | "codec_audio">,
): boolean {
  return shown.path !== stored.path || (shown.codec_video ?? "") !== (stored.codec_video ?? "") || (shown.codec_audio ?? "") !== (stored.codec_audio ?? "");
}
