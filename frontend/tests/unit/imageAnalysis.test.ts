import { describe, expect, it } from "vitest";
import { boxPercent, qualityPercent } from "../../src/lib/imageAnalysis";

describe("face boxes", () => {
  it("are placed as percentages of the analysed picture", () => {
    expect(boxPercent({ x: 40, y: 30, width: 80, height: 60, confidence: 0.9, source: "s" }, 160, 120)).toEqual({
      left: "25%",
      top: "25%",
      width: "50%",
      height: "50%",
    });
  });
  it("stay inside the picture and need its size", () => {
    expect(boxPercent({ x: -10, y: 0, width: 400, height: 10, confidence: 1, source: "" }, 200, 100)?.width).toBe("100%");
    expect(boxPercent({ x: -10, y: 0, width: 400, height: 10, confidence: 1, source: "" }, 200, 100)?.left).toBe("0%");
    expect(boxPercent({ x: 1, y: 1, width: 1, height: 1, confidence: 1, source: "" }, 0, 100)).toBeNull();
  });
});

describe("quality", () => {
  it("shows the stored 0 to 100", () => {
    expect(qualityPercent(0.5)).toBe(50);
    expect(qualityPercent(1)).toBe(100);
    expect(qualityPercent(0.874)).toBe(87);
  });
});
