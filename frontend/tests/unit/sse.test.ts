import { describe, expect, it } from "vitest";
import { readSSE, SSEParser, type SSEFrame } from "../../src/lib/sse";
import { logLine, outcomeOf } from "../../src/lib/pypkg";

const bytes = (text: string) => new TextEncoder().encode(text);

function parseChunks(chunks: (string | Uint8Array)[]): SSEFrame[] {
  const parser = new SSEParser();
  const frames = chunks.flatMap((c) => parser.push(c));
  return [...frames, ...parser.finish()];
}

describe("server-sent event frames", () => {
  it.each([
    ["one chunk, several frames", ['data: {"a":1}\n\ndata: {"a":2}\n\n']],
    ["a frame split inside its JSON", ['data: {"a', '":1}\n\nda', 'ta: {"a":2}\n', "\n"]],
    ["split between the two line feeds", ['data: {"a":1}\n', '\ndata: {"a":2}\n', "\n"]],
    ["CRLF line ends", ['data: {"a":1}\r\n\r\ndata: {"a":2}\r', "\n\r\n"]],
    ["empty lines and comments between frames", ['\n\n: keep-alive\n\ndata: {"a":1}\n\n\n\ndata: {"a":2}\n\n']],
    ["no space after the colon", ['data:{"a":1}\n\ndata:{"a":2}\n\n']],
  ])("%s", (_, chunks) => {
    expect(parseChunks(chunks)).toEqual([
      { ok: true, value: { a: 1 } },
      { ok: true, value: { a: 2 } },
    ]);
  });

  it("keeps a character whose bytes arrive in two chunks", () => {
    const all = bytes('data: {"line":"größe — ok"}\n\n');
    const cut = all.indexOf(0xc3) + 1; // inside the two bytes of "ö"
    expect(parseChunks([all.slice(0, cut), all.slice(cut)])).toEqual([{ ok: true, value: { line: "größe — ok" } }]);
  });

  it("hands a frame out only once its closing empty line arrived", () => {
    const parser = new SSEParser();
    expect(parser.push('data: {"a":1}\n')).toEqual([]);
    expect(parser.push("\n")).toEqual([{ ok: true, value: { a: 1 } }]);
  });

  it("reports a frame that is not JSON with its text and goes on", () => {
    expect(parseChunks(["data: <b>not json</b>\n\n", 'data: {"a":2}\n\n'])).toEqual([
      { ok: false, raw: "<b>not json</b>" },
      { ok: true, value: { a: 2 } },
    ]);
  });

  it("takes a last frame whose closing empty line never came", () => {
    expect(parseChunks(['data: {"a":1}\n\ndata: {"a":2}'])).toEqual([
      { ok: true, value: { a: 1 } },
      { ok: true, value: { a: 2 } },
    ]);
  });

  it("reads a reply body stream frame by frame", async () => {
    const parts = ['data: {"type":"start","package":"pillow"}\n\nda', 'ta: {"type":"done","package":"pillow"}\n\n'];
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        parts.forEach((p) => controller.enqueue(bytes(p)));
        controller.close();
      },
    });
    const seen: SSEFrame[] = [];
    await readSSE(body, (f) => seen.push(f));
    expect(seen.map((f) => (f.ok ? (f.value as { type: string }).type : "?"))).toEqual(["start", "done"]);
  });
});

describe("the install log", () => {
  const ok = (value: unknown): SSEFrame => ({ ok: true, value });

  it.each([
    [ok({ type: "start", package: "pillow" }), { kind: "start", text: "Installing pillow…" }],
    [ok({ type: "progress", line: "Collecting pillow" }), { kind: "progress", text: "Collecting pillow" }],
    [ok({ type: "done", package: "pillow" }), { kind: "done", text: "pillow installed." }],
    [ok({ type: "error", error: "install already running for pillow" }), { kind: "error", text: "install already running for pillow" }],
    [ok({ type: "other" }), { kind: "unreadable", text: '{"type":"other"}' }],
    [{ ok: false, raw: "oops" } as SSEFrame, { kind: "unreadable", text: "oops" }],
  ])("shows %j as a log line", (frame, line) => {
    expect(logLine(frame)).toEqual(line);
  });

  it("ends in the last done or error event, or says the reply was cut", () => {
    const start = { kind: "start", text: "" } as const;
    expect(outcomeOf([start, { kind: "done", text: "" }])).toEqual({ state: "done" });
    expect(outcomeOf([start, { kind: "progress", text: "x" }, { kind: "error", text: "exit status 1" }])).toEqual({
      state: "error",
      error: "exit status 1",
    });
    expect(outcomeOf([start, { kind: "progress", text: "x" }]).state).toBe("cut");
  });
});
