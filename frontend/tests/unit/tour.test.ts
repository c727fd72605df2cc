import { describe, expect, it } from "vitest";
import { fitBox } from "../../src/lib/fit";
import { describePair, DUPLICATE_LEVELS, levelLabel } from "../../src/lib/duplicates";
import { scrollPlan } from "../../src/lib/scrollPlan";
import { consentAddress, missingConsent } from "../../src/lib/consent";
import { startsOpen, tagSections, ungroupedTags } from "../../src/lib/tagLayout";
import { libraryCounts } from "../../src/lib/libraryCounts";
import { containerName, countText, fileNameOf, purgeText } from "../../src/lib/format";
import { checkDurationText } from "../../src/lib/health";
import { category, group, tag } from "./tagFixtures";
import { aiSearchHint, ANY_TRANSCRIPT_QUERY, NO_TRANSCRIPTS_HINT } from "../../src/lib/aiSearch";

describe("photo size", () => {
  it.each([
    // portrait in a wide frame: the height limits, proportions kept
    [{ width: 600, height: 900 }, { width: 1040, height: 675 }, { width: 450, height: 675 }],
    // a small GIF grows to twice its size, no further
    [{ width: 320, height: 240 }, { width: 1040, height: 675 }, { width: 640, height: 480 }],
    // a large landscape shrinks to the width
    [{ width: 4000, height: 2000 }, { width: 1000, height: 675 }, { width: 1000, height: 500 }],
  ])("%j in %j is shown at %j", (natural, frame, shown) => {
    expect(fitBox(natural, frame)).toEqual(shown);
  });

  it("has no size before the picture or the frame is known", () => {
    expect(fitBox({ width: 0, height: 0 }, { width: 100, height: 100 })).toBeNull();
    expect(fitBox({ width: 10, height: 10 }, { width: 0, height: 100 })).toBeNull();
  });
});

describe("duplicate levels", () => {
  it("names every level as the scan tests them", () => {
    expect(DUPLICATE_LEVELS.map(([l]) => l)).toEqual([0, 1, 2, 5, 4, 3]);
    expect([0, 1, 2, 3, 4, 5].map(levelLabel)).toEqual([
      "identical file",
      "same size and length",
      "near-identical picture",
      "similar name",
      "same name",
      "similar picture",
    ]);
  });

  it("describes a pair with its similarity", () => {
    expect(describePair(0, 100)).toBe("level 0: identical file, 100 % alike");
    expect(describePair(2, 96.88)).toBe("level 2: near-identical picture, 96.88 % alike");
  });
});

describe("scroll after a navigation", () => {
  it.each([
    ["PUSH", "/privacy", { pathname: "/analysis", hash: "" }, 488, { kind: "top" }],
    ["POP", "/analysis", { pathname: "/privacy", hash: "" }, 488, { kind: "restore", y: 488 }],
    ["POP", "/analysis", { pathname: "/privacy", hash: "" }, undefined, { kind: "top" }],
    ["PUSH", "/", { pathname: "/", hash: "" }, 300, { kind: "keep" }],
    ["PUSH", "/", { pathname: "/privacy", hash: "#consent-ai_analysis" }, undefined, { kind: "element", id: "consent-ai_analysis" }],
  ] as const)("%s from %s to %j", (nav, from, to, saved, plan) => {
    expect(scrollPlan(nav, from, to, saved)).toEqual(plan);
  });
});

describe("consent refusal", () => {
  it("names the missing consent and its switch", () => {
    expect(missingConsent("ai_analysis consent not granted")).toBe("ai_analysis");
    expect(missingConsent("face_recognition consent not granted")).toBe("face_recognition");
    expect(missingConsent("Not found.")).toBeNull();
    expect(consentAddress("ai_analysis")).toBe("/privacy#consent-ai_analysis");
  });
});

describe("tags page order", () => {
  const categories = [category(1, "Standard"), category(2, "Flaggen"), category(3, "Places")];
  const groups = [
    group(10, "Standard", 1),
    group(11, "Ungrouped", null, [tag(5, "Test", 11)]),
    group(12, "Europa", 2, [tag(6, "\u{1F1E9}\u{1F1EA} DE", 12)]),
    group(13, "Cities", 3),
    group(14, "Mine", null),
  ];

  it("puts the user's categories first and the seeded ones last, with one ungrouped section", () => {
    const sections = tagSections(categories, groups);
    expect(sections.map((s) => s.category?.name ?? "none")).toEqual(["Places", "none", "Standard", "Flaggen"]);
    expect(sections.map((s) => s.builtIn)).toEqual([false, false, true, true]);
    expect(sections[1].groups.map((g) => g.name)).toEqual(["Mine"]);
    const ungrouped = ungroupedTags([tag(4, "\u{1F389} Party", null), tag(5, "Test", 11), tag(6, "x", 12)], groups);
    expect(ungrouped.map((t) => t.name)).toEqual(["\u{1F389} Party", "Test"]);
  });

  it("folds the seeded groups unless a search is on", () => {
    const [places, , , flags] = tagSections(categories, groups);
    expect(startsOpen(places, places.groups[0], false)).toBe(true);
    expect(startsOpen(flags, flags.groups[0], false)).toBe(false);
    expect(startsOpen(flags, flags.groups[0], true)).toBe(true);
  });
});

describe("words for numbers and names", () => {
  it("labels the library counts and leaves out the audio count", () => {
    const shown = libraryCounts({ total: 20, audios: 0, avg_rating: 3.456, with_persons: 2, top_tags: null });
    expect(shown).toEqual([
      { key: "total", label: "Items", value: "20" },
      { key: "avg_rating", label: "Average rating", value: "3.5 stars" },
      { key: "with_persons", label: "With persons", value: "2" },
    ]);
  });

  it.each([
    ["mov,mp4,m4a,3gp,3g2,mj2", "a/T4JD6W7I.mp4", "MP4"],
    ["matroska,webm", "clip.webm", "WEBM"],
    ["avi", "x.avi", "AVI"],
    ["mov,mp4,m4a,3gp,3g2,mj2", "x.bin", "MOV"],
    [null, "x.mp4", ""],
  ])("container %s of %s reads %s", (raw, path, shown) => {
    expect(containerName(raw, path)).toBe(shown);
  });

  it("names the file on disk, counts and purge dates", () => {
    expect(fileNameOf("Holiday/T4JD6W7I.mp4")).toBe("T4JD6W7I.mp4");
    expect(countText(1, "rule")).toBe("1 rule");
    expect(countText(3, "rule")).toBe("3 rules");
    const now = new Date("2026-06-01T00:00:00Z");
    expect(purgeText("2026-07-01T00:00:00Z", now)).toMatch(/^will be purged on /);
    expect(purgeText("2026-05-01T00:00:00Z", now)).toMatch(/^due for purging since /);
  });

  it("estimates the health check by the library's size", () => {
    expect(checkDurationText(23)).toBe("under a second");
    expect(checkDurationText(1_000_000)).toBe("about 54 seconds");
    expect(checkDurationText(5_000_000)).toBe("about 5 minutes");
  });

  it("tells an empty transcript search from a library without transcripts", () => {
    expect(aiSearchHint("transcript", "lighthouse", true)).toBe("No transcript contains these words.");
    expect(aiSearchHint("transcript", "lighthouse", false)).toBe(NO_TRANSCRIPTS_HINT);
    expect(ANY_TRANSCRIPT_QUERY.startsWith("a* OR b* OR ")).toBe(true);
    expect(ANY_TRANSCRIPT_QUERY.endsWith("9*")).toBe(true);
  });
});

describe("health report", () => {
  it("asks the server once while a report is running, and again after it ended", async () => {
    const { healthReport } = await import("../../src/lib/health");
    let asked = 0;
    let answer: (r: Response) => void = () => {};
    const original = globalThis.fetch;
    globalThis.fetch = (() => {
      asked++;
      return new Promise<Response>((resolve) => (answer = resolve));
    }) as typeof fetch;
    try {
      const first = healthReport();
      const second = healthReport();
      expect(asked).toBe(1);
      answer(new Response('[{"name":"Database","status":"ok"}]', { status: 200 }));
      expect(await first).toEqual(await second);
      const third = healthReport();
      expect(asked).toBe(2);
      answer(new Response("[]", { status: 200 }));
      expect(await third).toEqual([]);
    } finally {
      globalThis.fetch = original;
    }
  });
});
