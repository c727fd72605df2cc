import { describe, expect, it } from "vitest";
import { cueAt, expectedFrames, parseTrickplayVtt, parseVttTime, tileForFraction } from "../../src/lib/trickplay";
import { describeFailure } from "../../src/lib/api";
import { formatDate, formatDuration, formatSize, parseOverlay, DEFAULT_OVERLAY } from "../../src/lib/format";
import { tokenFromLocation } from "../../src/lib/session";
import { rulesFromJson, rulesToJson } from "../../src/lib/rules";

const VTT = `WEBVTT

00:00:00.000 --> 00:00:05.000
/trickplay/7.jpg#xywh=0,0,160,90

00:00:05.000 --> 00:00:10.000
/trickplay/7.jpg#xywh=160,0,160,90

00:00:10.000 --> 00:00:12.500
/trickplay/7.jpg#xywh=0,90,160,90
`;

describe("trickplay index", () => {
  it("reads the cues with their rectangles", () => {
    const cues = parseTrickplayVtt(VTT);
    expect(cues).toHaveLength(3);
    expect(cues[1]).toEqual({ start: 5, end: 10, url: "/trickplay/7.jpg", x: 160, y: 0, w: 160, h: 90 });
    expect(cues[2].end).toBe(12.5);
  });

  it.each([
    [0, 0],
    [4.99, 0],
    [5, 160],
    [11, 0],
    [99, 0],
  ])("picks the cue for %d s", (time, x) => {
    expect(cueAt(parseTrickplayVtt(VTT), time)?.x).toBe(x);
  });

  it("skips broken cues and reads no cue from an error page", () => {
    expect(parseTrickplayVtt("WEBVTT\n\n00:00:00.000 --> 00:00:05.000\n/trickplay/7.jpg\n")).toEqual([]);
    expect(parseTrickplayVtt("not found\n")).toEqual([]);
    expect(cueAt([], 3)).toBeNull();
  });

  it.each([
    ["01:02:05.500", 3725.5],
    ["02:05.5", 125.5],
    ["100:00:00.000", 360000],
    ["x:00", NaN],
  ])("reads the time %s", (text, seconds) => {
    expect(parseVttTime(text)).toBe(seconds);
  });
});

describe("card scrubbing from the sheet alone", () => {
  // 23 frames in a sheet of 10 columns and 3 rows of 160×90 tiles.
  it.each([
    [0, { x: 0, y: 0, index: 0 }],
    [0.5, { x: 160, y: 90, index: 11 }],
    [0.999, { x: 320, y: 180, index: 22 }],
    [1.5, { x: 320, y: 180, index: 22 }],
    [-1, { x: 0, y: 0, index: 0 }],
  ])("maps the position %d to a tile", (fraction, tile) => {
    expect(tileForFraction(fraction, 1600, 270, 23)).toEqual(tile);
  });

  it("uses every tile of the sheet when the frame count is unknown", () => {
    expect(tileForFraction(0.999, 1600, 270)?.index).toBe(29);
    expect(tileForFraction(0.5, 100, 50)).toBeNull();
  });

  it("derives the frame count from the duration", () => {
    expect(expectedFrames(112)).toBe(23);
    expect(expectedFrames(null)).toBeUndefined();
  });
});

describe("error messages", () => {
  it.each([
    [400, "invalid id\n", "Invalid id"],
    [500, '{"error":"internal server error"}', "Internal server error"],
    [501, "not implemented\n", "This feature is not available on this server yet (not implemented)."],
    [401, '{"error":"unauthorized"}', "Not authorised. Open the access address that the server printed at start."],
    [404, "", "Not found."],
    [502, "", "The server answered with status 502."],
  ])("describes %d %j in plain words", (status, body, text) => {
    expect(describeFailure(status, body)).toBe(text);
  });
});

describe("display helpers", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3725.5, "1:02:05"],
    [null, ""],
  ])("formats the duration %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [512, "512 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024 * 1024, "5.0 GB"],
    [300 * 1024 * 1024, "300 MB"],
  ])("formats the size %d", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("overlays the stored layout on the defaults and ignores unknown codes", () => {
    expect(parseOverlay('{"heart":"BR","stars":"XX"}')).toEqual({ ...DEFAULT_OVERLAY, heart: "BR" });
    expect(parseOverlay("null")).toEqual(DEFAULT_OVERLAY);
    expect(parseOverlay("{broken")).toEqual(DEFAULT_OVERLAY);
  });
});

describe("access address", () => {
  it("takes the token out and keeps the rest of the address", () => {
    expect(tokenFromLocation("http://localhost:8080/media/3?token=abc&q=x#top")).toEqual({
      token: "abc",
      cleaned: "/media/3?q=x#top",
    });
    expect(tokenFromLocation("http://localhost:8080/?token=abc")).toEqual({ token: "abc", cleaned: "/" });
    expect(tokenFromLocation("http://localhost:8080/tags").token).toBeNull();
  });
});

describe("smart-collection rules", () => {
  it("writes every value as text and drops operators a field does not take", () => {
    const json = rulesToJson([
      { field: "rating", operator: "greater_than", value: "3" },
      { field: "has_tags", operator: "contains", value: "true" },
      { field: "tag_count", operator: "contains", value: "2" },
      { field: "notes", operator: "is_empty", value: "ignored" },
      { field: "", operator: "equals", value: "x" },
    ]);
    expect(JSON.parse(json)).toEqual([
      { field: "rating", operator: "greater_than", value: "3" },
      { field: "has_tags", operator: "equals", value: "true" },
      { field: "tag_count", operator: "equals", value: "2" },
      { field: "notes", operator: "is_empty", value: "" },
    ]);
    expect(rulesFromJson(json)).toHaveLength(4);
    expect(rulesFromJson("null")).toEqual([]);
    expect(rulesFromJson("{")).toEqual([]);
  });
});

describe("formatDate", () => {
  it("shows a stored time stamp in the reader's locale", () => {
    const text = formatDate("2026-12-15T10:03:02Z");
    expect(text).toMatch(/2026/);
    expect(text).not.toContain("T10:03");
  });

  it.each([
    [null, ""],
    ["", ""],
    ["sometime in spring", "sometime in spring"],
  ])("shows %s as %s", (input, shown) => {
    expect(formatDate(input)).toBe(shown);
  });
});
