// Thin client for the server's JSON API. Every failure becomes an ApiError
// whose message is fit to show to the user as it is.
import { noteAnswer, noteUnreachable } from "./serverState";

export class ApiError extends Error {
  constructor(
    public readonly status: number,
    message: string,
    public readonly path: string,
  ) {
    super(message);
    this.name = "ApiError";
  }

  get notImplemented(): boolean {
    return this.status === 501;
  }
}

// Turns a reply body into plain words. The server answers errors either as a
// plain line ("invalid id\n") or as {"error":"..."}.
export function describeFailure(status: number, body: string): string {
  const text = extractErrorText(body);
  if (status === 501) return "This feature is not available on this server yet (not implemented).";
  if (status === 401) return "Not authorised. Open the access address that the server printed at start.";
  if (status === 429) return text || "The server is busy. Please wait a moment and try again.";
  if (status === 404 && !text) return "Not found.";
  if (text) return capitalise(text);
  return `The server answered with status ${status}.`;
}

function extractErrorText(body: string): string {
  const trimmed = body.trim();
  if (!trimmed) return "";
  if (trimmed.startsWith("{")) {
    try {
      const parsed = JSON.parse(trimmed) as { error?: unknown; message?: unknown };
      if (typeof parsed.error === "string") return parsed.error;
      if (typeof parsed.message === "string") return parsed.message;
    } catch {
      // not JSON after all: show the text itself
    }
  }
  return trimmed.length > 300 ? trimmed.slice(0, 300) + "…" : trimmed;
}

// A sentence starts with a capital; a text that starts with a name of the
// system (a consent type such as "face_recognition") keeps it as it is.
function capitalise(text: string): string {
  const firstWord = text.split(/\s/, 1)[0];
  if (firstWord.includes("_")) return text;
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export type Method = "GET" | "POST" | "PUT" | "DELETE";

// Sends a request whose reply the caller reads itself (a stream, a file): an
// unreachable server and a refusal become an ApiError in plain words.
export async function openReply(path: string, init: RequestInit = {}): Promise<Response> {
  let reply: Response;
  try {
    reply = await fetch(path, { credentials: "same-origin", ...init });
  } catch {
    // A request the page itself gave up says nothing about the server.
    if (!init.signal?.aborted) noteUnreachable();
    throw new ApiError(0, "The server cannot be reached. Is it still running?", path);
  }
  noteAnswer();
  if (!reply.ok) throw new ApiError(reply.status, describeFailure(reply.status, await reply.text()), path);
  return reply;
}

export async function request<T>(method: Method, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  const reply = await openReply(path, init);
  const text = await reply.text();
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiError(reply.status, "The server sent a reply that could not be read.", path);
  }
}

export const api = {
  get: <T>(path: string) => request<T>("GET", path),
  post: <T>(path: string, body?: unknown) => request<T>("POST", path, body ?? {}),
  put: <T>(path: string, body?: unknown) => request<T>("PUT", path, body ?? {}),
  del: <T>(path: string) => request<T>("DELETE", path),
};

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
