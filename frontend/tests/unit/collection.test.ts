import { describe, expect, it } from "vitest";
import { conversionOf, fileChanged, notArrivedText, SEEK_NOTICE, undecodableSound } from "../../src/lib/playback";
import { tabTarget } from "../../src/lib/dialogFocus";
import { clampView, fitScale, needsRendering, photoSource, zoomAt } from "../../src/lib/photoView";
import type { TaskInfo } from "../../src/lib/types";

describe("sound the browser cannot decode", () => {
  // As Chromium on Linux answers: no AC-3, E-AC-3, DTS or TrueHD.
  const chromium = (type: string) => (/ac-3|ec-3|dtsc|mlpa/.test(type) ? "" : "probably");

  it("sends AC-3, E-AC-3, DTS and TrueHD to the live conversion where the browser says it cannot play them", () => {
    expect(undecodableSound("ac3", chromium)).toBe("AC-3");
    expect(undecodableSound("EAC3", chromium)).toBe("E-AC-3");
    expect(undecodableSound("dts", chromium)).toBe("DTS");
    expect(undecodableSound("truehd", chromium)).toBe("TrueHD");
  });

  it("leaves other sound, no sound, and sound a browser can decode alone", () => {
    for (const codec of ["aac", "opus", "mp3", "vorbis", "flac", "", null, undefined]) expect(undecodableSound(codec, chromium)).toBeNull();
    expect(undecodableSound("ac3", () => "maybe")).toBeNull();
  });
});

describe("the progress of a conversion to MP4", () => {
  const task = (status: string, current = 0): TaskInfo => ({
    id: "convert_7",
    type: "convert",
    label: "Konvertiere → MP4 (remux)",
    current,
    total: 100,
    status,
    started_at: "",
  });

  it("reads the item's own task", () => {
    expect(conversionOf([task("running", 42)], { id: 7 })).toEqual({ state: "running", percent: 42 });
    expect(conversionOf([task("done", 100)], { id: 7 })).toEqual({ state: "done" });
    expect(conversionOf([task("error", 10)], { id: 7 })).toEqual({ state: "failed", message: "" });
    expect(conversionOf([{ ...task("error", 10), message: "ffmpeg wrote no output" }], { id: 7 })).toEqual({ state: "failed", message: "ffmpeg wrote no output" });
    expect(conversionOf([task("stopped", 10)], { id: 7 })).toEqual({ state: "failed", message: "" });
    expect(conversionOf([task("running", 42)], { id: 8 })).toEqual({ state: "waiting" });
  });

  it("tells a converted file by its new name, or by its new codecs where it kept its name", () => {
    const mkv = { path: "a/CH01.mkv", codec_video: "h264", codec_audio: "ac3" };
    expect(fileChanged(mkv, { ...mkv, path: "a/CH01.mp4", codec_audio: "aac" })).toBe(true);
    const mp4 = { path: "a/CH02.mp4", codec_video: "h264", codec_audio: "ac3" };
    expect(fileChanged(mp4, { ...mp4, codec_audio: "aac" })).toBe(true);
    expect(fileChanged({ ...mp4, codec_video: "hevc" }, mp4)).toBe(true);
    expect(fileChanged(mp4, { ...mp4 })).toBe(false);
    expect(fileChanged({ ...mp4, codec_audio: undefined }, { ...mp4, codec_audio: "" })).toBe(false);
  });

  it("says what seeking in the live conversion does: it moves within what has arrived, and says so past it", () => {
    expect(SEEK_NOTICE).not.toMatch(/jumps back|0:00/);
    expect(SEEK_NOTICE).toMatch(/only within what has arrived/);
    expect(notArrivedText("1:05")).toBe("Not converted that far yet: the live conversion has reached 1:05. Convert the file to MP4 to seek anywhere.");
  });
});

describe("the keyboard inside a dialog", () => {
  const controls = ["cancel", "confirm", "close"];
  it.each<[string, string | null, boolean, string | null]>([
    ["Tab from the last control goes round to the first", "close", false, "cancel"],
    ["Shift+Tab from the first goes round to the last", "cancel", true, "close"],
    ["Tab between controls is the browser's own move", "cancel", false, null],
    ["Shift+Tab between controls too", "close", true, null],
    ["the focus outside the dialog comes back to its first control", null, false, "cancel"],
    ["or with Shift+Tab to its last", null, true, "close"],
  ])("%s", (_name, active, backwards, target) => {
    expect(tabTarget(controls, active, backwards)).toBe(target);
  });

  it("a dialog without controls keeps nothing to move to", () => {
    expect(tabTarget([], null, false)).toBeNull();
  });
});

describe("the full-size photo view", () => {
  it("shows HEIC, HEIF and TIFF photos through the server's JPEG rendering", () => {
    const photo = (path: string, original_name = "x") => ({ id: 3, path, original_name });
    for (const path of ["a/CH0001.heic", "CH0002.HEIF", "CH0003.tif", "CH0004.tiff"]) {
      expect(needsRendering(photo(path))).toBe(true);
      expect(photoSource(photo(path))).toBe("/api/media/3/stream?transcode=1");
    }
    for (const path of ["CH0005.jpg", "CH0006.png", "CH0007.webp", "CH0008.gif"]) expect(photoSource(photo(path))).toBe("/api/media/3/stream");
    expect(photoSource(photo("CH0005.jpg"), true)).toBe("/api/media/3/stream?transcode=1");
  });

  const picture = { width: 2400, height: 1600 };
  const room = { width: 1200, height: 700 };

  it("fits the whole photo into the window, never above its own size", () => {
    expect(fitScale(picture, room)).toBeCloseTo(700 / 1600);
    expect(fitScale({ width: 160, height: 120 }, room)).toBe(1);
  });

  it("zooms about the pointer and keeps the picture within reach", () => {
    const view = { scale: 1, x: 0, y: 0 };
    // The picture point under the pointer stays under it.
    const zoomed = zoomAt(view, 1.25, 100, 50, picture, room);
    expect(zoomed.scale).toBe(1.25);
    expect(zoomed.x).toBeCloseTo(100 - 100 * 1.25);
    expect(zoomed.y).toBeCloseTo(50 - 50 * 1.25);
    // Dragged far away, it stops where its edge meets the window's.
    expect(clampView({ scale: 1, x: 5000, y: -5000 }, picture, room)).toEqual({ scale: 1, x: 600, y: -450 });
    // Smaller than the window, it stays centred.
    expect(clampView({ scale: 0.1, x: 30, y: 30 }, picture, room)).toEqual({ scale: 0.1, x: 0, y: 0 });
  });
});
