import { describe, expect, it } from "vitest";
import { fromBase64Url, toBase64Url } from "../../src/lib/webauthn";

const bytes = (...values: number[]) => new Uint8Array(values);

describe("URL-safe base64", () => {
  it.each([
    [bytes(), ""],
    [bytes(0xfb), "-w"],
    [bytes(0xfb, 0xff), "-_8"],
    [bytes(0xfb, 0xff, 0xbf), "-_-_"],
    [new TextEncoder().encode("mavlet-user"), "bWF2bGV0LXVzZXI"],
  ])("encodes %o as %s without padding and reads it back", (input, text) => {
    expect(toBase64Url(input)).toBe(text);
    expect(fromBase64Url(text)).toEqual(input);
  });

  it("reads the padded form the server sends", () => {
    expect(fromBase64Url("bWF2bGV0LXVzZXI=")).toEqual(new TextEncoder().encode("mavlet-user"));
    expect(fromBase64Url("-w==")).toEqual(bytes(0xfb));
  });

  it("takes an ArrayBuffer as the browser gives it", () => {
    expect(toBase64Url(bytes(1, 2, 3).buffer)).toBe("AQID");
  });

  it.each(["a+b/", "abc$", "A", "AAAAA"])("refuses %s", (text) => {
    expect(() => fromBase64Url(text)).toThrow(/URL-safe base64/);
  });
});
