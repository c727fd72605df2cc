import { describe, expect, it } from "vitest";
import { webLink } from "../../src/lib/links";

describe("links from stored addresses", () => {
  it.each([
    ["https://example.com/a?b=c", "https://example.com/a?b=c"],
    ["HTTP://Example.com", "HTTP://Example.com"],
    ["javascript:alert(1)", null],
    [" JavaScript:alert(1)", null],
    ["java\tscript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["vbscript:msgbox(1)", null],
    ["//example.com", null],
    ["example.com", null],
    ["", null],
    [null, null],
  ])("%j becomes %j", (url, link) => {
    expect(webLink(url)).toBe(link);
  });
});
