// The health report runs the database's full integrity check, which takes
// about a minute for a library of a million items: the page shows it running
// with that estimate, and one report at a time is asked for, however often
// the page is opened meanwhile.
import { api } from "./api";

export interface HealthItem {
  name: string;
  status: "ok" | "warning" | "error" | string;
  path?: string;
  version?: string;
  message?: string;
}

// Measured: 54 s for the check of a library of 1,000,000 media rows.
const CHECK_SECONDS_PER_ITEM = 54 / 1_000_000;

export function checkDurationText(items: number): string {
  const seconds = items * CHECK_SECONDS_PER_ITEM;
  if (seconds < 1) return "under a second";
  if (seconds < 90) return `about ${Math.round(seconds)} seconds`;
  return `about ${Math.round(seconds / 60)} minutes`;
}

let running: Promise<HealthItem[]> | null = null;

export function healthReport(): Promise<HealthItem[]> {
  if (!running)
    running = api.get<HealthItem[]>("/api/health").finally(() => {
      running = null;
    });
  return running;
}

// The players Mavlet knows by their program's name, as people call them.
const PLAYER_NAMES: Record<string, string> = {
  vlc: "VLC",
  cvlc: "VLC",
  mpv: "mpv",
  celluloid: "Celluloid",
  totem: "Totem",
  smplayer: "SMPlayer",
  mplayer: "MPlayer",
};

// The report names the configured player's check "VLC" whatever program the
// setting names: the light is labelled by the program it checked. A media
// root is a folder in the UI's words.
export function healthLabel(item: HealthItem): string {
  if (item.name === "Media path") return "Media folder";
  if (item.name !== "VLC") return item.name;
  const program = (item.path ?? "").split(/[/\\]/).pop()?.replace(/\.exe$/i, "") ?? "";
  if (!program) return "Video player";
  return `Video player: ${PLAYER_NAMES[program.toLowerCase()] ?? program}`;
}

// The one German message of the report, in the UI's English.
export function healthMessage(item: HealthItem): string {
  const message = item.message ?? "";
  const unreachable = /^Medienpfad nicht erreichbar: (.*)\. Bitte in den Einstellungen ändern\.$/s.exec(message);
  return unreachable ? `Media folder not reachable: ${unreachable[1]}. Change it in Settings.` : message;
}
