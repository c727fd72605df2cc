// Server-sent events read from a fetch reply body. The server writes each
// event as one "data: <JSON>" line followed by an empty line; an EventSource
// cannot send a POST, so the streaming routes are read through fetch and the
// frames are cut out of the bytes here.

export type SSEFrame = { ok: true; value: unknown } | { ok: false; raw: string };

// Collects bytes (or text) as they arrive and hands out the complete frames.
// A frame or even one character may be split across chunks; only a frame
// whose closing empty line has arrived is handed out.
export class SSEParser {
  private decoder = new TextDecoder();
  private pending = "";
  private data: string[] = [];

  push(chunk: Uint8Array | string): SSEFrame[] {
    this.pending += typeof chunk === "string" ? chunk : this.decoder.decode(chunk, { stream: true });
    return this.takeLines();
  }

  // The end of the stream: a last frame without its closing empty line still
  // counts, since its data line is complete.
  finish(): SSEFrame[] {
    this.pending += this.decoder.decode();
    const frames = this.takeLines();
    if (this.pending) frames.push(...this.line(this.pending));
    this.pending = "";
    const last = this.dispatch();
    return last ? [...frames, last] : frames;
  }

  private takeLines(): SSEFrame[] {
    const frames: SSEFrame[] = [];
    let end: number;
    while ((end = this.pending.indexOf("\n")) >= 0) {
      const line = this.pending.slice(0, end).replace(/\r$/, "");
      this.pending = this.pending.slice(end + 1);
      frames.push(...this.line(line));
    }
    return frames;
  }

  private line(line: string): SSEFrame[] {
    if (line === "") {
      const frame = this.dispatch();
      return frame ? [frame] : [];
    }
    if (line.startsWith(":")) return []; // a comment, e.g. a keep-alive
    if (line.startsWith("data:")) this.data.push(line.slice(5).replace(/^ /, ""));
    // Other fields (event, id, retry) are not used by this server.
    return [];
  }

  private dispatch(): SSEFrame | null {
    if (this.data.length === 0) return null;
    const raw = this.data.join("\n");
    this.data = [];
    try {
      return { ok: true, value: JSON.parse(raw) };
    } catch {
      return { ok: false, raw };
    }
  }
}

// Reads a whole reply body, calling `onFrame` for each frame as it arrives.
export async function readSSE(body: ReadableStream<Uint8Array>, onFrame: (frame: SSEFrame) => void): Promise<void> {
  const parser = new SSEParser();
  const reader = body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parser.push(value).forEach(onFrame);
  }
  parser.finish().forEach(onFrame);
}
