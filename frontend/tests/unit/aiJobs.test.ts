import { afterEach, describe, expect, it, vi } from "vitest";
import {
  analyseItems,
  analyseLibrary,
  confidenceText,
  describeJobStatus,
  followJobStream,
  groupByMedia,
  type AIJobStatus,
  type TagSuggestion,
} from "../../src/lib/aiJobs";

const idle: AIJobStatus = { active: false, job_type: "", current: 0, total: 0, status: "idle", message: "", priority: 0 };

describe("job status as display text", () => {
  it.each<[string, Partial<AIJobStatus>, { state: string; headline: string; progress: string; fraction: number | null; mediaId: number | null }]>([
    ["idle", {}, { state: "idle", headline: "Idle", progress: "", fraction: null, mediaId: null }],
    [
      "running one item of a batch",
      { active: true, status: "running", job_type: "clip_analysis", media_id: 7, current: 3, total: 12 },
      { state: "running", headline: "Running: clip analysis", progress: "3 of 12", fraction: 0.25, mediaId: 7 },
    ],
    [
      "paused keeps its progress",
      { active: true, status: "paused", job_type: "auto_tag", current: 5, total: 5 },
      { state: "paused", headline: "Paused: auto tag", progress: "5 of 5", fraction: 1, mediaId: null },
    ],
    [
      "running without a total",
      { active: true, status: "running", job_type: "caption", current: 0, total: 0 },
      { state: "running", headline: "Running: caption", progress: "", fraction: null, mediaId: null },
    ],
    ["idle hides a stale count", { current: 4, total: 9 }, { state: "idle", headline: "Idle", progress: "", fraction: null, mediaId: null }],
    ["an unknown status word is shown", { status: "draining" }, { state: "idle", headline: "Idle (draining)", progress: "", fraction: null, mediaId: null }],
  ])("%s", (_name, change, expected) => {
    const view = describeJobStatus({ ...idle, ...change });
    expect({ state: view.state, headline: view.headline, progress: view.progress, fraction: view.fraction, mediaId: view.mediaId }).toEqual(expected);
  });

  it("passes the server's message through as it is", () => {
    expect(describeJobStatus({ ...idle, message: "<b>x</b>" }).message).toBe("<b>x</b>");
  });
});

function suggestion(id: number, mediaId: number, confidence: number): TagSuggestion {
  return {
    id,
    media_id: mediaId,
    tag_id: id * 10,
    confidence,
    source: "ollama",
    status: "pending",
    created_at: "",
    tag_name: `t${id}`,
    tag_color: null,
    tag_solid: false,
    tag_text_color: null,
    media_title: `m${mediaId}`,
    thumb_path: null,
  };
}

describe("suggestions by item", () => {
  it("orders items by their best suggestion and each item's suggestions by confidence", () => {
    const groups = groupByMedia([suggestion(1, 2, 0.4), suggestion(2, 1, 0.7), suggestion(3, 2, 0.9), suggestion(4, 1, 0.7)]);
    expect(groups.map((g) => [g.mediaId, g.title, g.suggestions.map((s) => s.id)])).toEqual([
      [2, "m2", [3, 1]],
      [1, "m1", [2, 4]],
    ]);
  });

  it("gives no groups for no suggestions", () => {
    expect(groupByMedia([])).toEqual([]);
  });

  it.each([
    [0.876, "88%"],
    [0, "0%"],
    [1, "100%"],
    [-0.2, "0%"],
    [85, "85%"],
    [Number.NaN, "?"],
  ])("confidence %s is %s", (value, text) => {
    expect(confidenceText(value)).toBe(text);
  });
});

function streamOf(text: string): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder().encode(text);
  return new ReadableStream({
    start(c) {
      c.enqueue(bytes.slice(0, 17));
      c.enqueue(bytes.slice(17));
      c.close();
    },
  });
}

afterEach(() => vi.unstubAllGlobals());

describe("the job status stream", () => {
  it("hands out each status record and skips unreadable frames", async () => {
    const frames =
      'data: {"active":true,"job_type":"caption","media_id":3,"current":1,"total":2,"status":"running","message":"","priority":100}\n\n' +
      "data: not json\n\n" +
      'data: {"hello":1}\n\n' +
      'data: {"active":false,"job_type":"","current":0,"total":0,"status":"idle","message":"","priority":0}\n\n';
    vi.stubGlobal("fetch", vi.fn(async () => new Response(streamOf(frames), { status: 200 })));
    const seen: string[] = [];
    await followJobStream((s) => seen.push(`${s.status}:${s.media_id ?? "-"}`), new AbortController().signal);
    expect(seen).toEqual(["running:3", "idle:-"]);
  });

  it("turns a refusal into the server's text", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("AI worker not available\n", { status: 503 })));
    await expect(followJobStream(() => {}, new AbortController().signal)).rejects.toThrow("AI worker not available");
  });
});

describe("analysing the whole library", () => {
  it("collects every id page by page and sends them in one request", async () => {
    const calls: { url: string; body?: string }[] = [];
    const pages = [Array.from({ length: 5000 }, (_, i) => i + 1), [5001, 5002]];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => {
        calls.push({ url, body: init?.body as string | undefined });
        if (url.startsWith("/api/media?")) {
          const items = (pages.shift() ?? []).map((id) => ({ id }));
          return new Response(JSON.stringify({ items, limit: 5000, offset: 0, total_count: 5002 }));
        }
        return new Response(JSON.stringify({ status: "queued", count: 5002, message: "5002 media items queued for full analysis" }));
      }),
    );
    const reply = await analyseLibrary();
    expect(reply.message).toBe("5002 media items queued for full analysis");
    expect(calls.map((c) => c.url)).toEqual(["/api/media?limit=5000&offset=0", "/api/media?limit=5000&offset=5000", "/api/ai/full-analyze"]);
    const sent = JSON.parse(calls[2].body ?? "{}") as { ids: number[] };
    expect(sent.ids.length).toBe(5002);
    expect(sent.ids.slice(-2)).toEqual([5001, 5002]);
  });

  it("shows a full queue as the server's text", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) =>
        url.startsWith("/api/media?")
          ? new Response(JSON.stringify({ items: [{ id: 1 }], limit: 5000, offset: 0, total_count: 1 }))
          : new Response("AI job queue is full\n", { status: 503 }),
      ),
    );
    await expect(analyseLibrary()).rejects.toThrow("AI job queue is full");
  });
});

describe("analysing a selection", () => {
  it("sends the selected ids in their order", async () => {
    const bodies: string[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_url: string, init?: RequestInit) => {
        bodies.push(init?.body as string);
        return new Response(JSON.stringify({ status: "queued", count: 3, message: "3 media items queued for full analysis" }));
      }),
    );
    expect((await analyseItems([9, 2, 9])).count).toBe(3);
    expect(JSON.parse(bodies[0])).toEqual({ ids: [9, 2, 9] });
  });
});
