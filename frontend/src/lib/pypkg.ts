// The optional Python packages of the inference server: their status and
// their installation with pip, whose output the server streams as events.

import { openReply } from "./api";
import { readSSE, type SSEFrame } from "./sse";

export interface PypkgPackage {
  name: string;
  pip_name: string;
  size: string;
  license: string;
  description: string;
  needed_for: string[] | null;
  expert_only: boolean;
  status: string; // "installed", "missing" or "installing"
}

export interface PypkgList {
  python: string;
  pip_available: boolean;
  packages: PypkgPackage[] | null;
}

// One line of the install log as the page shows it.
export interface LogLine {
  kind: "start" | "progress" | "done" | "error" | "unreadable";
  text: string;
}

export type InstallOutcome = { state: "done" } | { state: "error"; error: string } | { state: "cut"; error: string };

// Turns one frame of the install reply into a log line.
export function logLine(frame: SSEFrame): LogLine {
  if (!frame.ok) return { kind: "unreadable", text: frame.raw };
  const event = (frame.value ?? {}) as Record<string, unknown>;
  const text = (key: string) => (typeof event[key] === "string" ? (event[key] as string) : "");
  switch (event.type) {
    case "start":
      return { kind: "start", text: `Installing ${text("package")}…` };
    case "progress":
      return { kind: "progress", text: text("line") };
    case "done":
      return { kind: "done", text: `${text("package")} installed.` };
    case "error":
      return { kind: "error", text: text("error") };
    default:
      return { kind: "unreadable", text: JSON.stringify(frame.value) };
  }
}

// The end state of an installation from its log: the last "done" or "error"
// event; a reply that ended without either was cut off.
export function outcomeOf(lines: LogLine[]): InstallOutcome {
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i].kind === "done") return { state: "done" };
    if (lines[i].kind === "error") return { state: "error", error: lines[i].text };
  }
  return { state: "cut", error: "The reply ended before pip finished; the list below shows what is installed now." };
}

// Starts the installation and feeds the log as the events arrive. A refusal
// (unknown package, expert mode, no interpreter or pip) is an ApiError with
// the server's text.
export async function installPackage(pipName: string, onLine: (line: LogLine) => void): Promise<InstallOutcome> {
  const path = `/api/pypkg/${encodeURIComponent(pipName)}/install`;
  const reply = await openReply(path, { method: "POST" });
  const lines: LogLine[] = [];
  const take = (frame: SSEFrame) => {
    const line = logLine(frame);
    lines.push(line);
    onLine(line);
  };
  if (reply.body) {
    try {
      await readSSE(reply.body, take);
    } catch {
      // a broken connection ends the log; the outcome says it was cut
    }
  }
  return outcomeOf(lines);
}
