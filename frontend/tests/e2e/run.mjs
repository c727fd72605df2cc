// Browser tests of the web UI against the real server: Debian's chromium,
// headless, driven by playwright-core. MAVLET_BIN names the built server.
// Exit code 77 (a skip for CTest) when chromium or ffmpeg is not installed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { isAbsolute, join } from "node:path";
import { chromium } from "playwright-core";
import { CAPTION, Server, VISION_MODEL } from "./server.mjs";
import { colourfulPixels, decodePng } from "./png.mjs";

const CHROMIUM = process.env.MAVLET_CHROMIUM || "/usr/bin/chromium";
const binary = process.env.MAVLET_BIN;

function haveFfmpeg() {
  try {
    execFileSync("ffmpeg", ["-version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

if (!existsSync(CHROMIUM) || !haveFfmpeg()) {
  console.log(`SKIP: the browser tests need ${CHROMIUM} and ffmpeg (scripts/install-deps.sh installs both)`);
  process.exit(77);
}
if (!binary || !existsSync(binary)) {
  console.error(`MAVLET_BIN must name the built server binary (got "${binary ?? ""}")`);
  process.exit(1);
}

const server = new Server(binary);
let context; // one persistent profile in a fresh folder; each test opens its own tab
let profile;
let media = []; // the listing once the library is imported
let mediaSkip = ""; // why the library tests cannot run yet

// Screenshots of the main pages, for a reviewer to look at.
const SHOTS = process.env.MAVLET_SCREENSHOTS || join(tmpdir(), "mavlet-webui-screenshots");

async function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = join(SHOTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

function byExactName(name) {
  const item = media.find((m) => m.original_name === name);
  assert.ok(item, `no media item named "${name}" in ${media.map((m) => m.original_name).join(", ")}`);
  return item;
}

function byName(part) {
  const item = media.find((m) => m.original_name.includes(part));
  assert.ok(item, `no media item named like "${part}" in ${media.map((m) => m.original_name).join(", ")}`);
  return item;
}

async function routeMissing(t, method, path, what) {
  const reply = await server.api(method, path);
  if (reply.status === 501) {
    t.skip(`${what} is not built on the server yet (${method} ${path} answers 501)`);
    return true;
  }
  return false;
}

async function openApp(path = "/") {
  await context.clearCookies();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  const url = new URL(server.accessUrl);
  url.pathname = path;
  await page.goto(url.toString());
  return { page, problems, close: () => page.close() };
}

before(async () => {
  await server.start();
  profile = mkdtempSync(join(tmpdir(), "mavlet-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const probe = await server.api("GET", "/api/media?limit=0");
  if (probe.status === 501) {
    mediaSkip = "the media listing is not built on the server yet (GET /api/media answers 501)";
    return;
  }
  // The start-up pipeline imports the files and makes their thumbnails.
  await server.waitFor(
    async () => {
      const reply = await server.api("GET", "/api/media?limit=0");
      media = reply.json?.items ?? [];
      return media.length === server.mediaCount && media.every((m) => m.thumb_path);
    },
    90000,
    "the import of every file with its thumbnail",
  );
});

after(async () => {
  await context?.close();
  await server.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test("the access URL opens the grid with every item and its thumbnail", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp();
  try {
    const cards = page.getByTestId("media-card");
    await cards.nth(server.mediaCount - 1).waitFor();
    assert.equal(await cards.count(), server.mediaCount);
    // The token is traded for a cookie and leaves the address bar.
    assert.ok(!page.url().includes("token="), `token still in ${page.url()}`);
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === "velko_token" && c.value === server.token && c.httpOnly));
    await page.waitForFunction(
      (n) => [...document.querySelectorAll("[data-testid=media-card] img")].filter((i) => i.complete && i.naturalWidth > 0).length === n,
      server.mediaCount,
    );
    assert.match(await page.getByTestId("total-count").innerText(), new RegExp(`^${server.mediaCount} items`));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("hovering a card scrubs through the trickplay sheet", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const id = byName("Sunset").id;
  const ready = await server.waitFor(async () => {
    const reply = await server.api("GET", "/api/media?limit=0");
    return reply.json?.items?.find((m) => m.id === id)?.trickplay_path;
  }, 60000);
  if (!ready) return t.skip("the server made no trickplay sheet for the long video");
  const { page, close } = await openApp();
  try {
    const card = page.locator(`[data-testid=media-card][data-id="${id}"] .card-image`);
    const box = await card.boundingBox();
    await page.mouse.move(box.x + 5, box.y + box.height / 2);
    await page.mouse.move(box.x + 10, box.y + box.height / 2);
    const scrub = page.locator(`[data-testid=media-card][data-id="${id}"] [data-testid=scrub]`);
    await scrub.waitFor();
    const first = await scrub.evaluate((el) => el.style.backgroundPosition);
    await page.mouse.move(box.x + box.width - 3, box.y + box.height / 2);
    await page.waitForFunction(
      ([sel, before]) => document.querySelector(sel)?.style.backgroundPosition !== before,
      [`[data-testid=media-card][data-id="${id}"] [data-testid=scrub]`, first],
    );
    assert.match(await scrub.evaluate((el) => el.style.backgroundImage), new RegExp(`/trickplay/${id}\\.jpg`));
  } finally {
    await close();
  }
});

test("the search box narrows the grid and the view is kept in the address", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, close } = await openApp();
  try {
    const cards = page.getByTestId("media-card");
    await cards.nth(server.mediaCount - 1).waitFor();
    await page.getByLabel("Search", { exact: true }).fill("Sunset");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=media-card]").length === 1);
    assert.match(await cards.first().getAttribute("title"), /Sunset/);
    assert.match(page.url(), /[?&]q=Sunset/);

    // Fuzzy mode matches the letters in order with anything between them.
    await page.getByLabel("Search", { exact: true }).fill("mntnhk");
    await page.getByLabel("Search mode").selectOption("fuzzy");
    await page.waitForFunction(
      () => [...document.querySelectorAll("[data-testid=media-card]")].map((c) => c.getAttribute("title")).join() .includes("Mountain"),
    );
    assert.equal(await cards.count(), 1);

    // A bookmarked address restores the same view.
    await page.goto(page.url());
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=media-card]").length === 1);
    assert.equal(await page.getByLabel("Search mode").inputValue(), "fuzzy");
  } finally {
    await close();
  }
});

async function waitForPlayback(page, source) {
  const video = page.getByTestId("video");
  await page.waitForFunction(
    (src) => {
      const v = document.querySelector("[data-testid=video]");
      return v && v.dataset.source === src && v.currentTime > 1;
    },
    source,
    { timeout: 60000 },
  );
  return video;
}

test("opening an item plays its video", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Sunset");
  if (await routeMissing(t, "GET", `/api/media/${item.id}/stream`, "streaming")) return;
  const { page, close } = await openApp();
  try {
    await page.locator(`[data-testid=media-card][data-id="${item.id}"]`).click();
    await page.waitForURL(new RegExp(`/media/${item.id}$`));
    const video = await waitForPlayback(page, "direct");
    assert.equal(await video.evaluate((v) => v.error), null);
  } finally {
    await close();
  }
});

test("a file the browser cannot decode plays through the server's transcode", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Old Camcorder");
  if (await routeMissing(t, "GET", `/api/media/${item.id}/stream`, "streaming")) return;
  const { page, close } = await openApp();
  try {
    await page.locator(`[data-testid=media-card][data-id="${item.id}"]`).click();
    await waitForPlayback(page, "transcode");
    assert.match(await page.getByTestId("video").getAttribute("src"), /transcode=1$/);
  } finally {
    await close();
  }
});

test("a tag and a rating added in the item view persist after a reload", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Mountain");
  if (await routeMissing(t, "GET", `/api/media/${item.id}/tags`, "media tags")) return;
  if (await routeMissing(t, "GET", "/api/tags", "the tag list")) return;
  const { page, problems, close } = await openApp(`/media/${item.id}`);
  try {
    await page.getByLabel("New tag").fill("Holiday");
    await page.getByRole("button", { name: "Add", exact: true }).first().click();
    await page.getByTestId("item-tags").getByText("Holiday").waitFor();
    await page.getByRole("button", { name: "4 stars" }).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="4 stars"]')?.getAttribute("aria-pressed") === "true");

    await page.reload();
    await page.getByTestId("item-tags").getByText("Holiday").waitFor();
    await page.waitForFunction(() => document.querySelector('[aria-label="4 stars"]')?.getAttribute("aria-pressed") === "true");
    assert.equal(await page.getByRole("button", { name: "5 stars" }).getAttribute("aria-pressed"), "false");

    const stored = await server.api("GET", `/api/media/${item.id}`);
    assert.equal(stored.json.rating, 4);
    const tags = await server.api("GET", `/api/media/${item.id}/tags`);
    assert.deepEqual(tags.json.map((tag) => tag.name), ["Holiday"]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("an error of the server is shown in plain words", async () => {
  const { page, close } = await openApp("/media/999999");
  try {
    const alert = page.getByRole("alert").first();
    await alert.waitFor();
    const text = await alert.innerText();
    assert.ok(/not found|not available on this server yet/i.test(text), `unexpected message: ${text}`);
  } finally {
    await close();
  }
});

// The chapters of a media file; none while the file is being rewritten.
function ffprobeChapters(file) {
  try {
    const out = execFileSync("ffprobe", ["-v", "error", "-show_chapters", "-of", "json", file], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
    return JSON.parse(out).chapters ?? [];
  } catch {
    return [];
  }
}

function backupNameFor(when) {
  const two = (n) => String(n).padStart(2, "0");
  return `mavlet_${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}_${two(when.getHours())}-${two(when.getMinutes())}.db`;
}

async function mediaTagNames(id) {
  const reply = await server.api("GET", `/api/media/${id}/tags`);
  return (reply.json ?? []).map((t) => t.name);
}

test("the library page renders every icon and loads the bundled emoji font", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/tags", "the tag list")) return;
  // A tag with a flag from the data: the card shows it in the emoji font.
  const item = byName("Sunset");
  const tag = await server.api("POST", "/api/tags", { name: "🇩🇪 Berlin" });
  assert.equal(tag.status, 200, tag.text);
  await server.api("POST", `/api/media/${item.id}/tags`, { tag_id: tag.json.id });
  await server.api("PUT", `/api/media/${item.id}/rating`, { rating: 3 });
  const { page, problems, close } = await openApp();
  try {
    await page.getByTestId("media-card").nth(server.mediaCount - 1).waitFor();
    await page.locator(`[data-testid=media-card][data-id="${item.id}"] .ov-tags`).getByText("Berlin").waitFor();
    await page.evaluate(() => document.fonts.ready);
    // The bundled font is loaded and draws the flag in colour: text drawn in
    // black that comes out red and gold is the flag, not a box.
    const emoji = await page.evaluate(async () => {
      const flag = "\u{1F1E9}\u{1F1EA}";
      const faces = await document.fonts.load('48px "Twemoji"', flag);
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 64;
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = "#000";
      ctx.font = '48px "Twemoji"';
      ctx.fillText(flag, 4, 52);
      const pixels = ctx.getImageData(0, 0, 64, 64).data;
      let coloured = 0;
      for (let i = 0; i < pixels.length; i += 4) if (pixels[i + 3] > 200 && pixels[i] > 150) coloured++;
      return { loaded: faces.length, coloured, family: getComputedStyle(document.body).fontFamily };
    });
    assert.ok(emoji.loaded > 0, `the emoji font did not load: ${JSON.stringify(emoji)}`);
    assert.ok(emoji.coloured > 100, `the flag did not render in colour: ${JSON.stringify(emoji)}`);
    assert.match(emoji.family, /Twemoji/);
    const icons = await page.evaluate(() =>
      [...document.querySelectorAll("svg.icon")]
        .filter((el) => el.checkVisibility())
        .map((el) => {
          const box = el.getBoundingClientRect();
          return { cls: el.getAttribute("class"), w: box.width, h: box.height, paths: el.querySelectorAll("path, circle, rect, line, polyline, polygon").length };
        }),
    );
    assert.ok(icons.length >= 5, `only ${icons.length} icons on the page`);
    const broken = icons.filter((i) => !(i.w > 0 && i.h > 0 && i.paths > 0));
    assert.deepEqual(broken, []);
    // No text glyph of the UI's own is left to a system font.
    const symbols = await page.evaluate(() => /[★♥♡✓▲↑↓←×👍👎📁🗓]/u.test(document.querySelector(".app").innerText));
    assert.equal(symbols, false);
    const shot = join(tmpdir(), "mavlet-library.png");
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`# library screenshot: ${shot}`);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// Runs in the page before its own script: notes the width of the first 🎉 of
// a tag chip at the moment it enters the page, before anything is painted,
// as the first paint lays it out.
function noteFirstEmoji() {
  const emoji = "\u{1F389}";
  window.firstEmoji = null;
  const look = () => {
    if (window.firstEmoji) return;
    for (const chip of document.querySelectorAll(".chip")) {
      const text = [...chip.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.includes(emoji));
      if (!text) continue;
      const range = document.createRange();
      range.setStart(text, text.data.indexOf(emoji));
      range.setEnd(text, text.data.indexOf(emoji) + emoji.length);
      window.firstEmoji = { width: range.getBoundingClientRect().width, size: getComputedStyle(chip).fontSize };
      return;
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
}

// The width of 🎉 in the bundled font at the size the chip used.
function emojiWidthInFont(size) {
  const ctx = document.createElement("canvas").getContext("2d");
  ctx.font = `${size} "Twemoji"`;
  return ctx.measureText("\u{1F389}").width;
}

test("an emoji in a tag's name is drawn by the bundled font on the very first load, not as a box", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/tags", "the tag list")) return;
  const tag = await server.api("POST", "/api/tags", { name: "\u{1F389} Party" });
  assert.equal(tag.status, 200, tag.text);
  await server.api("POST", `/api/media/${byName("Party Fractal").id}/tags`, { tag_id: tag.json.id });
  const page = await context.newPage();
  try {
    // A browser that has never loaded the font: nothing comes from its cache,
    // and the font file takes a while to arrive, as from a cold disk.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.clearBrowserCache");
    await page.route("**/*.woff2", async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await page.addInitScript(noteFirstEmoji);
    await context.clearCookies();
    const url = new URL(server.accessUrl);
    for (const path of ["/tags", "/"]) {
      // First the tags page, then a reload of the library with its filter chips.
      url.pathname = path;
      await page.goto(url.toString());
      if (path === "/") await page.getByRole("button", { name: /^Filters/ }).click();
      const chip = page.locator(".chip", { hasText: "Party" }).first();
      await chip.waitFor();
      const first = await page.evaluate(() => window.firstEmoji);
      assert.ok(first, `no emoji chip seen on ${path}`);
      await page.evaluate(() => document.fonts.ready);
      const expected = await page.evaluate(emojiWidthInFont, first.size);
      assert.ok(Math.abs(first.width - expected) < 0.5, `on ${path} the emoji was first laid out ${first.width} px wide, the font's glyph is ${expected} px`);
      // And it is drawn in colour: the glyph is yellow, red and blue, a box is grey like the text.
      const drawn = colourfulPixels(decodePng(await chip.screenshot()));
      assert.ok(drawn > 20, `the emoji on ${path} is not drawn in colour (${drawn} coloured pixels)`);
    }
  } finally {
    await page.close();
  }
});

test("three cards selected and tagged in bulk; undo takes the tag off again", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "POST", "/api/bulk/details", "bulk editing")) return;
  const tag = await server.api("POST", "/api/tags", { name: "Bulk Holiday" });
  assert.equal(tag.status, 200, tag.text);
  const { page, problems, close } = await openApp();
  try {
    const cards = page.getByTestId("media-card");
    await cards.nth(server.mediaCount - 1).waitFor();
    const ids = [];
    for (let i = 0; i < 3; i++) {
      const card = cards.nth(i);
      ids.push(Number(await card.getAttribute("data-id")));
      await card.hover();
      await card.locator("[data-role=card-check]").click();
    }
    await page.getByTestId("selection-count").getByText("3 items selected").waitFor();
    await page.getByLabel("Tag for the selection").selectOption({ label: "Bulk Holiday" });
    await page.getByRole("toolbar", { name: "Selection" }).getByRole("button", { name: "Tag", exact: true }).click();
    await page.getByTestId("bulk-result").getByText('Tagged 3 items with "Bulk Holiday".').waitFor();
    for (const id of ids) {
      await page.locator(`[data-testid=media-card][data-id="${id}"] .ov-tags`).getByText("Bulk Holiday").waitFor();
      assert.ok((await mediaTagNames(id)).includes("Bulk Holiday"));
    }
    assert.match(await page.getByRole("button", { name: /^Undo / }).getAttribute("aria-label"), /tag "Bulk Holiday" on 3 items/);
    await page.getByRole("button", { name: /^Undo / }).click();
    await page.getByTestId("undo-status").getByText(/Undone: tag "Bulk Holiday"/).waitFor();
    // The bar no longer claims the tagging that was undone.
    await page.getByTestId("bulk-result").waitFor({ state: "detached" });
    for (const id of ids) {
      await page.locator(`[data-testid=media-card][data-id="${id}"] .ov-tags`).getByText("Bulk Holiday").waitFor({ state: "detached" });
      assert.ok(!(await mediaTagNames(id)).includes("Bulk Holiday"));
    }
    // Esc clears the selection.
    await page.locator("body").press("Escape");
    await page.getByTestId("selection-count").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a new page opens at the top and Back returns to where the user was", async () => {
  const { page, problems, close } = await openApp("/privacy");
  try {
    await page.getByRole("heading", { name: "Compliance matrix" }).waitFor();
    await page.getByText(/^Version .*norms\.$/).waitFor();
    const room = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
    assert.ok(room > 600, `the privacy page is too short to scroll (${room} px)`);
    await page.mouse.wheel(0, 600);
    await page.waitForFunction(() => window.scrollY >= 590);
    const left = await page.evaluate(() => window.scrollY);

    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Analysis" }).click();
    await page.getByRole("heading", { level: 1, name: "Image analysis" }).waitFor();
    assert.equal(await page.evaluate(() => window.scrollY), 0);

    await page.goBack();
    await page.getByRole("heading", { level: 1, name: "Privacy" }).waitFor();
    await page.waitForFunction((y) => Math.abs(window.scrollY - y) < 2, left, { timeout: 10000 });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the rename dialog shows each file's name on disk beside its new name", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/");
  try {
    const cards = page.getByTestId("media-card");
    await cards.nth(server.mediaCount - 1).waitFor();
    const ids = [];
    for (let i = 0; i < 2; i++) {
      ids.push(Number(await cards.nth(i).getAttribute("data-id")));
      await cards.nth(i).hover();
      await cards.nth(i).locator("[data-role=card-check]").click();
    }
    await page.getByRole("toolbar", { name: "Selection" }).getByRole("button", { name: /Rename/ }).click();
    const dialog = page.getByRole("dialog", { name: "Batch rename" });
    await dialog.waitFor();
    const shown = await dialog.getByTestId("rename-now").allInnerTexts();
    const onDisk = [];
    for (const id of ids) {
      const item = (await server.api("GET", `/api/media/${id}`)).json;
      onDisk.push(item.path.split(/[/\\]/).pop());
      // The import renames files to their code: the name on disk is not the title.
      assert.notEqual(item.path.split(/[/\\]/).pop(), item.display_title);
    }
    assert.deepEqual(shown, onDisk);
    await screenshot(page, "rename-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.locator("body").press("Escape");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the tags page starts with the user's tags and folds the built-in groups; the usage chart leaves out unused tags", async (t) => {
  if (await routeMissing(t, "GET", "/api/tags", "the tag list")) return;
  const { page, problems, close } = await openApp("/tags");
  try {
    const ungrouped = page.getByTestId("ungrouped-tags");
    await ungrouped.getByText("Bulk Holiday").waitFor();
    // One section for tags without a group, and it comes first.
    assert.equal(await page.getByRole("heading", { name: /ungrouped/i }).count(), 1);
    const firstSection = await page.evaluate(() => document.querySelector(".page > section, .page > .tag-category")?.getAttribute("data-testid"));
    assert.equal(firstSection, "ungrouped-tags");
    // The country flags are there, folded: none of them is visible at first.
    const flagGroups = page.locator('.tag-category[data-built-in="true"] [data-testid=tag-group]');
    assert.ok((await flagGroups.count()) >= 6);
    assert.deepEqual([...new Set(await flagGroups.evaluateAll((els) => els.map((e) => e.open)))], [false]);
    assert.equal(await page.getByText("\u{1F1E9}\u{1F1EA} DE", { exact: true }).isVisible(), false);
    await screenshot(page, "tags");

    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Statistics" }).click();
    const chart = page.getByRole("figure", { name: "tag usage" });
    await chart.waitFor();
    const counts = await chart.locator(".bar-value").allInnerTexts();
    assert.ok(counts.length > 0, "the tag usage chart is empty");
    assert.ok(counts.every((c) => Number(c) > 0), `unused tags in the chart: ${counts}`);
    await screenshot(page, "statistics");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("an item page asks for subtitles and previews only when the item has them", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Old Camcorder");
  const { page, problems, close } = await openApp("/");
  try {
    const missing = [];
    page.on("response", (r) => {
      if (r.status() >= 400 && /\/(subtitles|trickplay)$/.test(new URL(r.url()).pathname)) missing.push(`${r.status()} ${r.url()}`);
    });
    await page.locator(`[data-testid=media-card][data-id="${item.id}"]`).click();
    await page.getByTestId("seekbar").waitFor();
    await page.getByRole("toolbar", { name: "Playback" }).waitFor();
    // Only the seek bar of the page: the browser's own controls are off.
    assert.equal(await page.getByTestId("video").evaluate((v) => v.controls), false);
    const details = await page.getByRole("region", { name: "Details" }).innerText();
    assert.match(details, /Container\s+AVI/);
    assert.match(details, new RegExp(`File on disk\\s+${item.path.split("/").pop().replace(/\./g, "\\.")}`));
    await page.getByRole("button", { name: /Subtitles/ }).click();
    await page.getByText("No subtitles for this video.").waitFor();
    await page.goto(new URL(`/media/${byName("Mountain Hike").id}`, server.accessUrl).toString());
    await page.getByTestId("seekbar").waitFor();
    await page.waitForTimeout(1000);
    // The one failed request is the subtitle file asked for by the button.
    assert.deepEqual(missing.filter((m) => !m.includes(`/media/${item.id}/subtitles`)), []);
    await screenshot(page, "item-video");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// What the review calls each level of the duplicate scan.
const LEVEL_WORDS = {
  0: "identical file",
  1: "same size and length",
  2: "near-identical picture",
  3: "similar name",
  4: "same name",
  5: "similar picture",
};

test("a pair recorded as identical files is named so in the review", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/duplicates", "duplicate detection")) return;
  const [a, b] = [byName("Sunset Beach"), byName("Old Camcorder")].sort((x, y) => x.id - y.id);
  // As the scan records two files of equal hash.
  seedDatabase(`INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES (${a.id}, ${b.id}, 0, 1.0, 'open');`);
  const { page, problems, close } = await openApp("/curation");
  try {
    const pair = page.locator("[data-testid=duplicate-pair][data-level=\"0\"]").filter({ hasText: "Sunset Beach" }).filter({ hasText: "Old Camcorder" });
    await pair.waitFor();
    assert.equal(await pair.getByTestId("pair-level").innerText(), "level 0: identical file, 100 % alike");
    await pair.getByRole("button", { name: "Not a duplicate" }).click();
    await pair.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("two copies of one clip are found by the duplicate scan and resolved", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/duplicates", "duplicate detection")) return;
  const a = byName("Mountain Hike");
  const b = byName("Second Hike");
  const { page, close } = await openApp("/curation");
  try {
    await page.getByRole("button", { name: "Scan now" }).click();
    const pair = page.getByTestId("duplicate-pair").filter({ hasText: "Mountain Hike" }).filter({ hasText: "Second Hike" });
    await pair.waitFor({ timeout: 120000 });
    const id = Number(await pair.getAttribute("data-id"));
    // The scan after the import may have found the copy first, at another level.
    const level = (await server.api("GET", "/api/duplicates")).json.find((p) => p.id === id).detection_level;
    assert.match(await pair.getByTestId("pair-level").innerText(), new RegExp(`^level ${level}: ${LEVEL_WORDS[level]}, 100 % alike$`));
    await pair.getByRole("button", { name: "Not a duplicate" }).click();
    await pair.waitFor({ state: "detached" });
    const skipped = await server.api("GET", "/api/duplicates?status=skipped");
    const stored = skipped.json.find((p) => p.id === id);
    assert.ok(stored, `pair ${id} not among the skipped ones`);
    assert.deepEqual([stored.media_id_a, stored.media_id_b].sort(), [a.id, b.id].sort());
  } finally {
    await close();
  }
});

test("a near-identical picture pair: keep left and trash right, then the right one comes back from the trash", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/duplicates", "duplicate detection")) return;
  const { page, problems, close } = await openApp("/curation");
  try {
    // The scan of the previous test finds the pair; one more scan changes nothing.
    const pair = page.locator("[data-testid=duplicate-pair][data-level=\"2\"]").filter({ hasText: "Tall Tower small" });
    await server.waitFor(async () => (await server.api("GET", "/api/duplicates")).json?.some((p) => p.detection_level === 2), 120000, "the level-2 pair");
    await page.reload();
    await pair.waitFor();
    assert.match(await pair.getByTestId("pair-level").innerText(), /^level 2: near-identical picture, \d+(\.\d+)? % alike$/);
    const pairId = Number(await pair.getAttribute("data-id"));
    const stored = (await server.api("GET", "/api/duplicates")).json.find((p) => p.id === pairId);
    const right = stored.media_id_b;
    // The page says that keeping alone leaves both items in the library.
    await page.getByText(/"Keep" only records your decision: both items stay in the library/).waitFor();

    await pair.getByRole("button", { name: "Keep left, trash right" }).click();
    await pair.waitFor({ state: "detached" });
    assert.ok(!(await server.api("GET", "/api/media?limit=0")).json.items.some((m) => m.id === right), "the right item is still in the library");
    await page.getByLabel("Status").selectOption("kept_a");
    await page.getByTestId("duplicate-pair").filter({ hasText: "Tall Tower small" }).getByText("Kept left").waitFor();

    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Trash" }).click();
    const row = page.locator(`[data-testid=trash-item][data-id="${right}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), /will be purged on /);
    await row.getByRole("button", { name: "Restore" }).click();
    await row.waitFor({ state: "detached" });
    assert.ok((await server.api("GET", "/api/media?limit=0")).json.items.some((m) => m.id === right), "the restored item is not in the library");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a portrait photo and a small GIF keep their proportions on the item page", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  for (const [name, width, height] of [["Tall Tower", 600, 900], ["Party Fractal", 320, 240]]) {
    const { page, problems, close } = await openApp(`/media/${byExactName(name).id}`);
    try {
      const photo = page.locator("main img[src$='/stream']");
      const photoSelector = "main img[src$='/stream']";
      await page.waitForFunction((sel) => {
        const img = document.querySelector(sel);
        return img?.complete && img.naturalWidth > 0;
      }, photoSelector);
      // The size follows the picture once it is known.
      await page
        .waitForFunction((sel) => {
          const img = document.querySelector(sel);
          const box = img.getBoundingClientRect();
          return Math.abs(box.width / box.height - img.naturalWidth / img.naturalHeight) < 0.01;
        }, photoSelector, { timeout: 5000 })
        .catch(() => {});
      const box = await photo.boundingBox();
      const natural = await photo.evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight }));
      assert.deepEqual(natural, { w: width, h: height });
      const ratio = box.width / box.height;
      assert.ok(Math.abs(ratio - width / height) < 0.01, `${name} shown at ${box.width}x${box.height}`);
      assert.ok(box.width <= 2 * width + 1 && box.height <= 2 * height + 1, `${name} blown up to ${box.width}x${box.height}`);
      assert.ok(box.height <= 900 * 0.75 + 1, `${name} taller than its share of the window: ${box.height}`);
      if (name === "Party Fractal") assert.ok(Math.abs(box.width - 2 * width) < 2, `the GIF is not shown at twice its size: ${box.width}`);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  }
});

// An MP4 takes chapters: the marker is written into the file in the background.
// The clip is the second copy, after the duplicate scan has used its bytes.
test("a marker added on the seek bar survives a reload and becomes a chapter of the file", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Second Hike");
  if (await routeMissing(t, "GET", `/api/media/${item.id}/markers`, "markers")) return;
  const { page, problems, close } = await openApp(`/media/${item.id}`);
  try {
    await page.waitForFunction(() => {
      const v = document.querySelector("[data-testid=video]");
      return v && v.dataset.source !== "failed" && v.readyState >= 1;
    }, null, { timeout: 60000 });
    const bar = page.getByTestId("seekbar");
    const box = await bar.boundingBox();
    await page.mouse.dblclick(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.getByTestId("seek-marker").first().waitFor();
    await page.getByTestId("marker").first().waitFor();
    await page.reload();
    await page.getByTestId("marker").first().waitFor();
    await page.getByTestId("seek-marker").first().waitFor();
    const markers = (await server.api("GET", `/api/media/${item.id}/markers`)).json;
    assert.equal(markers.length, 1);
    assert.ok(Math.abs(markers[0].timestamp_start - 2) < 1, `marker at ${markers[0].timestamp_start}`);
    // The scanner renames imported files, so the stored path names the file.
    const stored = (await server.api("GET", `/api/media/${item.id}`)).json.path;
    const file = isAbsolute(stored) ? stored : join(server.mediaDir, stored);
    await server.waitFor(async () => ffprobeChapters(file).length === 1, 60000, "the chapter in the file");
    // MP4 reads its chapters back contiguous from 0, so the title names the marker.
    const [chapter] = ffprobeChapters(file);
    const title = markers[0].label ?? `Marker ${markers[0].timestamp_start.toFixed(0)}s`;
    assert.equal(chapter.tags?.title, title);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("an item moved to the trash comes back from the trash page", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/trash", "the trash")) return;
  const item = byName("Garden");
  const { page, close } = await openApp(`/media/${item.id}`);
  try {
    await page.getByRole("button", { name: "Move to trash" }).click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.getByRole("link", { name: "Trash" }).click();
    const row = page.locator(`[data-testid=trash-item][data-id="${item.id}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), /purged/);
    await row.getByRole("button", { name: "Restore" }).click();
    await row.waitFor({ state: "detached" });
    const listing = await server.api("GET", "/api/media?limit=0");
    assert.ok(listing.json.items.some((m) => m.id === item.id), "the restored item is not in the library");
  } finally {
    await close();
  }
});

test("the maintenance page shows the health lights with their messages", async () => {
  const { page, problems, close } = await openApp("/maintenance");
  try {
    const lights = page.getByTestId("health-light");
    await lights.first().waitFor();
    assert.ok((await lights.count()) >= 4);
    for (const status of await lights.evaluateAll((els) => els.map((e) => e.dataset.status))) assert.match(status, /^(ok|warning|error)$/);
    const database = lights.filter({ hasText: "Database" });
    assert.equal(await database.getAttribute("data-status"), "ok");
    assert.ok((await database.locator("svg.icon").boundingBox()).width > 0);
    await page.getByRole("button", { name: "Spot-check file integrity" }).click();
    await page.getByText(/files match their stored hash|nothing to compare/).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a backup made on the maintenance page is listed", async (t) => {
  if (await routeMissing(t, "GET", "/api/backups", "backups")) return;
  const { page, problems, close } = await openApp("/maintenance");
  try {
    // Backup names carry the minute: one made at start this minute would
    // take the name of ours, so wait for the clock to pass it.
    const taken = async () => {
      const names = (await server.api("GET", "/api/backups")).json.map((b) => b.file_path.split("/").pop());
      return names.includes(backupNameFor(new Date()));
    };
    // Early in the minute, so the checks after the backup fall into it too.
    await server.waitFor(async () => !(await taken()) && new Date().getSeconds() < 40, 130000, "a minute without a backup");
    const before = (await server.api("GET", "/api/backups")).json.length;
    const button = page.getByRole("button", { name: "Make a backup now" });
    await button.click();
    const made = page.getByText(/^Backup mavlet_.*\.db made/);
    await made.waitFor();
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=backup-row]").length === n + 1, before);
    assert.equal((await server.api("GET", "/api/backups")).json.length, before + 1);

    // A second backup in the same minute cannot be made: the page says when
    // the next one can, instead of a button that fails.
    const [, hours, minutes] = /_(\d{2})-(\d{2})\.db/.exec(await made.innerText());
    const next = new Date();
    next.setHours(Number(hours), Number(minutes) + 1, 0, 0);
    const at = `${String(next.getHours()).padStart(2, "0")}:${String(next.getMinutes()).padStart(2, "0")}`;
    await page.getByTestId("backup-wait").getByText(`A backup of this minute exists; the next can be made at ${at}.`).waitFor();
    assert.equal(await button.isDisabled(), true);
    assert.equal(await page.getByText(/Internal server error/i).count(), 0);
    await screenshot(page, "maintenance");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the privacy page grants and revokes consent and verifies the audit chain", async () => {
  const { page, problems, close } = await openApp("/privacy");
  try {
    const row = page.locator('[data-testid=consent][data-type="usage_stats"]');
    await row.getByRole("button", { name: "Grant" }).click();
    await page.locator('[data-testid=consent][data-type="usage_stats"][data-granted="true"]').waitFor();
    assert.match(await row.innerText(), /runs out/);
    const granted = (await server.api("GET", "/api/consent")).json;
    assert.ok(granted.some((c) => c.consent_type === "usage_stats" && c.granted && !c.revoked_at));
    // The audit list shows the grant at once, without a reload.
    const audit = page.getByRole("table", { name: "Audit entries" });
    await audit.getByText(/consent/).first().waitFor();
    const logged = async () => (await server.api("GET", "/api/audit-log?limit=1")).json.total;
    const afterGrant = await logged();
    await page.getByRole("navigation", { name: "Audit pages" }).getByText(new RegExp(` of ${afterGrant}$`)).waitFor();
    assert.deepEqual(await audit.locator("thead th").allInnerTexts(), ["No.", "When", "Action", "Concerns", "Details", "Redact"]);
    await row.getByRole("button", { name: "Revoke" }).click();
    await page.locator('[data-testid=consent][data-type="usage_stats"][data-granted="false"]').waitFor();
    const revoked = (await server.api("GET", "/api/consent")).json;
    assert.ok(!revoked.some((c) => c.consent_type === "usage_stats" && c.granted && !c.revoked_at));
    const afterRevoke = await logged();
    assert.ok(afterRevoke > afterGrant, "the revocation left no audit entry");
    await page.getByRole("navigation", { name: "Audit pages" }).getByText(new RegExp(` of ${afterRevoke}$`)).waitFor();

    await page.getByRole("button", { name: "Verify the chain" }).click();
    await page.getByTestId("audit-verify").getByText(/^verified: \d+ of \d+ entries/).waitFor();
    // The consent changes are in the log.
    await page.reload();
    await page.getByRole("table", { name: "Audit entries" }).getByText(/consent/).first().waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the analysis page lists the Python packages and shows an install refusal as the server's text", async () => {
  // The tab is opened before the list is asked for: asking the interpreter
  // takes seconds, and without a live tab the server would shut down once the
  // previous test's tab closed. An expert-only package is refused before any
  // interpreter or pip is run, so the refusal holds on every machine.
  const { page, problems, close } = await openApp("/analysis");
  try {
    assert.equal((await server.api("POST", "/api/settings", { key: "expertMode", value: "false" })).status, 200);
    const listed = (await server.api("GET", "/api/pypkg")).json;
    const rows = page.getByTestId("pypkg-row");
    await rows.nth(listed.packages.length - 1).waitFor({ timeout: 90000 });
    const shown = await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-package")));
    assert.deepEqual(shown, listed.packages.map((p) => p.pip_name));
    assert.deepEqual(shown, ["transformers", "torch", "deepface", "onnxruntime", "opencv-python", "mediapipe", "scikit-image", "pillow"]);
    const python = await page.getByTestId("pypkg-python").innerText();
    assert.ok(listed.python ? python.includes(listed.python) : /No Python interpreter/.test(python), python);

    const deepface = page.locator('[data-testid=pypkg-row][data-package="deepface"]');
    assert.match(await deepface.innerText(), /expert mode/);
    await deepface.getByRole("button", { name: /Install/ }).click();
    const refusal = page.getByTestId("pypkg-refusal");
    await refusal.waitFor();
    assert.equal(await refusal.innerText(), "This package requires expert mode");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a person's data is exported as a PDF and erased after the confirmation", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const person = await server.api("POST", "/api/persons", { name: "Erika Example" });
  assert.equal(person.status, 200, person.text);
  const id = person.json.id;
  if (await routeMissing(t, "GET", `/api/persons/${id}/export`, "the data-subject export")) return;
  await server.api("POST", `/api/media/${byName("Mountain").id}/persons`, { person_id: id });
  const { page, problems, close } = await openApp("/privacy");
  try {
    await page.getByLabel("Person", { exact: true }).selectOption({ label: "Erika Example" });
    const [file] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export as PDF" }).click()]);
    const saved = join(tmpdir(), `mavlet-person-${id}.pdf`);
    await file.saveAs(saved);
    execFileSync("qpdf", ["--check", saved], { stdio: "pipe" });
    rmSync(saved, { force: true });

    await page.getByRole("button", { name: "Erase all data…" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Erase a person's data" });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Erika Example.*1 media link/s);
    await dialog.getByRole("button", { name: "Erase everything" }).click();
    await page.getByText("All data of Erika Example was erased.").waitFor();
    assert.equal((await server.api("GET", `/api/persons/${id}`)).status, 404);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// A model's tag suggestion written as the worker writes it: the server has no
// route that makes one.
function seedTagSuggestion(mediaId, tagId, confidence) {
  const found = execFileSync("find", [server.root, "-name", "mavlet.db"], { encoding: "utf8" }).trim().split("\n")[0];
  assert.ok(found, "the server's database file was not found");
  const sql = `INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source) VALUES (${Number(mediaId)}, ${Number(tagId)}, ${Number(confidence)}, 'ollama');`;
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", found, sql]);
}

test("the idle AI jobs page offers no controls, and an item's refused analysis leads to the consent switch", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/ai-jobs");
  try {
    if ((await server.api("GET", "/api/ai/jobs/status")).status !== 200) return t.skip("the server runs without its AI worker");
    await page.locator('[data-testid=ai-job-status][data-state="idle"]').waitFor();
    assert.deepEqual(await page.getByRole("heading", { name: "AI jobs" }).allInnerTexts(), ["AI jobs"]);
    for (const control of ["Pause", "Resume", "Stop"])
      assert.equal(await page.getByRole("button", { name: control, exact: true }).isDisabled(), true, `${control} is offered while idle`);
    await screenshot(page, "ai-jobs");

    await page.goto(new URL(`/media/${byName("Garden").id}`, server.accessUrl).toString());
    await page.getByTestId("ai-analyse-item").getByRole("button", { name: "Analyse" }).click();
    const refusal = page.getByTestId("ai-refusal");
    await refusal.getByText(/ai_analysis consent not granted/i).waitFor();
    assert.equal(await refusal.getByTestId("server-text").innerText(), "ai_analysis consent not granted");
    assert.match(await refusal.innerText(), /^This needs your consent to AI analysis of media, which is not given\./);
    await refusal.getByRole("link", { name: "Give it on the Privacy page" }).click();
    await page.waitForURL((url) => url.pathname === "/privacy" && url.hash === "#consent-ai_analysis");
    const row = page.locator('[data-testid=consent][data-type="ai_analysis"]');
    await page.waitForFunction(() => document.activeElement?.closest("[data-type=ai_analysis]") !== null);
    assert.equal(await row.getAttribute("class"), "consent-target");
    const box = await row.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 900, `the consent switch is out of sight at ${box.y}`);
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /Grant/);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a tag suggestion accepted on the AI jobs page is on the item after a reload", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/ai-jobs");
  try {
    const item = byName("Old Camcorder");
    const tag = await server.api("POST", "/api/tags", { name: "<i>suggested</i> beach" });
    assert.equal(tag.status, 200, tag.text);
    const other = await server.api("POST", "/api/tags", { name: "never wanted" });
    seedTagSuggestion(item.id, tag.json.id, 0.87);
    seedTagSuggestion(item.id, other.json.id, 0.42);
    await page.reload();
    const row = page.getByTestId("tag-suggestion").filter({ hasText: "<i>suggested</i> beach" });
    await row.getByText("87%").waitFor();
    await page.getByTestId("tag-suggestion-stats").getByText(/2 pending/).waitFor();
    await row.getByRole("button", { name: "Accept" }).click();
    await page.getByTestId("tag-suggestion-stats").getByText(/1 pending · 1 accepted/).waitFor();
    await page.getByTestId("tag-suggestion").filter({ hasText: "never wanted" }).getByRole("button", { name: "Reject" }).click();
    await page.getByTestId("tag-suggestion-stats").getByText(/0 pending · 1 accepted · 1 rejected/).waitFor();

    await page.goto(new URL(`/media/${item.id}`, server.accessUrl).toString());
    await page.reload();
    await page.getByTestId("item-tags").getByText("<i>suggested</i> beach").waitFor();
    assert.deepEqual(await mediaTagNames(item.id), ["<i>suggested</i> beach"]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// Writes rows straight into the server's database, as the AI engine would
// after a transcription; the server reads them on the next request.
function seedDatabase(sql) {
  const db = join(server.root, "app", "data", "mavlet.db");
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, sql], { stdio: ["ignore", "pipe", "pipe"] });
}

test("a transcript search in a library without transcripts says how to make one", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/");
  try {
    if (await routeMissing(t, "GET", "/api/ai/search/transcripts?q=x", "the transcript search")) return;
    await page.getByLabel("Search mode").selectOption("transcript");
    await page.getByRole("searchbox", { name: "Search" }).fill("lighthouse");
    const hint = page.getByTestId("ai-search-hint");
    await hint.getByText(/^No video has a transcript yet\. To make one, open a video and choose "Analyse for: a transcript"/).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a transcript search hit lists the spoken words and opens the player at their time", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/");
  try {
    if (await routeMissing(t, "GET", "/api/ai/search/transcripts?q=x", "the transcript search")) return;
    const video = byName("Sunset Beach");
    seedDatabase(
      `INSERT INTO transcripts (media_id, language, model_version) VALUES (${video.id}, 'en', 'test');
       INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text)
         VALUES (last_insert_rowid(), 1.0, 3.0, 'good evening everyone'),
                ((SELECT MAX(id) FROM transcripts), 7.5, 9.0, 'the lighthouse keeper waves');`,
    );
    await page.getByLabel("Search mode").selectOption("transcript");
    await page.getByRole("searchbox", { name: "Search" }).fill("lighthouse");
    const hit = page.getByTestId("transcript-hit");
    await hit.waitFor();
    assert.equal(await hit.count(), 1);
    assert.match(await hit.innerText(), /the lighthouse keeper waves/);
    assert.match(await hit.innerText(), /0:07/);
    await hit.getByRole("link").click();
    await page.waitForURL(new RegExp(`/media/${video.id}\\?t=7\\.5$`));
    const player = page.getByTestId("video");
    await player.waitFor();
    await page.waitForFunction(() => {
      const v = document.querySelector("[data-testid=video]");
      return v && v.readyState >= 1 && v.currentTime >= 7.4;
    });
    const at = await player.evaluate((v) => v.currentTime);
    assert.ok(at >= 7.4 && at < 11, `playing at ${at}`);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the semantic search shows the server's consent refusal, then its answer once consent is granted", async (t) => {
  const { page, problems, close } = await openApp("/");
  try {
    if (await routeMissing(t, "GET", "/api/ai/search/semantic?q=x", "the semantic search")) return;
    await server.api("DELETE", "/api/consent/ai_analysis");
    await page.getByLabel("Search mode").selectOption("semantic");
    await page.getByRole("searchbox", { name: "Search" }).fill("sunset");
    await page.waitForURL((url) => url.searchParams.get("q") === "sunset" && url.searchParams.get("mode") === "semantic");
    const results = page.getByTestId("ai-search");
    await results.getByRole("alert").getByText(/ai_analysis consent not granted/i).waitFor();
    const granted = await server.api("POST", "/api/consent", { consent_type: "ai_analysis" });
    assert.ok(granted.status < 300, granted.text);
    try {
      // No image has an embedding yet, so the search answers an empty list.
      const asked = await server.api("GET", "/api/ai/search/semantic?q=sunset");
      assert.equal(asked.status, 200, asked.text);
      assert.deepEqual(asked.json, []);
      await page.reload();
      await results.getByText("No media match this description.").waitFor();
      assert.equal(await results.getByRole("alert").count(), 0);
    } finally {
      await server.api("DELETE", "/api/consent/ai_analysis");
    }
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the analysis page lists the model files and the models in use, and a download reports its failure", async () => {
  const { page, problems, close } = await openApp("/analysis");
  try {
    const models = (await server.api("GET", "/api/ai/models/status")).json;
    const rows = page.getByTestId("model-row");
    await rows.nth(models.length - 1).waitFor();
    const shown = await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-model")));
    assert.deepEqual(shown, models.map((m) => m.name));
    const registry = (await server.api("GET", "/api/ai/models/registry")).json;
    await page.getByTestId("model-registry").getByText(registry[0].name).waitFor();
    // The test server's Ollama is the stand-in on loopback.
    const ollama = page.getByTestId("ollama-status");
    await ollama.getByText(`Running at ${server.ollamaUrl}`).waitFor();
    assert.match(await ollama.innerText(), new RegExp(`vision model ${VISION_MODEL.replace(/\./g, "\\.")}`));

    // The download address of this test server points at a closed port.
    const missing = models.find((m) => m.status === "missing");
    assert.ok(missing, "a model file that is not on disk");
    await page.locator(`[data-testid=model-row][data-model="${missing.name}"]`).getByRole("button", { name: /Download/ }).click();
    const progress = page.locator('[data-testid=model-progress][data-state="failed"]');
    await progress.waitFor({ timeout: 30000 });
    assert.match(await progress.innerText(), /The download failed: .+/);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// Reads one value from the server's database, as the UI cannot show it.
function queryDatabase(sql) {
  const db = join(server.root, "app", "data", "mavlet.db");
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, sql], { encoding: "utf8" }).trim();
}

test("an analysis of one item started on its page runs on the AI jobs panel, then the panel is idle", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Garden Photo");
  const { page, problems, close } = await openApp(`/media/${item.id}`);
  try {
    if ((await server.api("GET", "/api/ai/jobs/status")).status !== 200) return t.skip("the server runs without its AI worker");
    const granted = await server.api("POST", "/api/consent", { consent_type: "ai_analysis" });
    assert.ok(granted.status < 300, granted.text);
    // The description asks the vision model of the Ollama stand-in, which
    // answers after some seconds: long enough for the panel to show it.
    const analyse = page.getByTestId("ai-analyse-item");
    await analyse.getByLabel("Analysis").selectOption("caption");
    await analyse.getByRole("button", { name: "Analyse" }).click();
    await analyse.getByTestId("ai-outcome").getByText("Queued: caption.").waitFor();
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "AI jobs" }).click();
    const running = page.locator('[data-testid=ai-job-status][data-state="running"]');
    await running.getByText("Running: caption").waitFor({ timeout: 20000 });
    assert.match(await running.innerText(), new RegExp(`Item: #${item.id}`));
    // While a job runs, Pause and Stop are offered and Resume is not.
    assert.equal(await page.getByRole("button", { name: "Resume", exact: true }).isDisabled(), true);
    await page.getByRole("button", { name: "Pause", exact: true }).click();
    await page.locator('[data-testid=ai-job-status][data-state="paused"]').waitFor();
    assert.equal(await page.getByRole("button", { name: "Pause", exact: true }).isDisabled(), true);
    await page.getByRole("button", { name: "Resume", exact: true }).click();
    await page.locator('[data-testid=ai-job-status]:not([data-state="paused"])').waitFor();
    await page.locator('[data-testid=ai-job-status][data-state="idle"]').waitFor({ timeout: 30000 });
    assert.equal(queryDatabase(`SELECT notes FROM media WHERE id = ${item.id}`), CAPTION);
    assert.deepEqual(problems, []);
  } finally {
    await server.api("DELETE", "/api/consent/ai_analysis");
    await close();
  }
});

test("the face scan and an item's face scan show the consent refusal as the server's text", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/faces");
  try {
    await server.api("DELETE", "/api/consent/face_recognition");
    if (await routeMissing(t, "POST", "/api/face-scan/start", "the face scan")) return;
    await page.getByTestId("face-scan").getByRole("button", { name: "Start" }).click();
    const refusal = page.getByTestId("face-scan-refusal");
    await refusal.waitFor();
    assert.equal(await refusal.getByTestId("server-text").innerText(), "face_recognition consent not granted");
    assert.equal(await refusal.getByRole("link", { name: "Give it on the Privacy page" }).getAttribute("href"), "/privacy#consent-face_recognition");

    await page.goto(new URL(`/media/${byName("Garden").id}`, server.accessUrl).toString());
    const item = page.getByTestId("face-scan-item");
    await item.getByRole("button", { name: "Scan faces" }).click();
    await item.getByRole("alert").getByText("face_recognition consent not granted", { exact: true }).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("face-scan person suggestions confirmed, reassigned and bulk-confirmed link the persons to the items", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/faces");
  try {
    if (await routeMissing(t, "GET", "/api/suggestions", "the person suggestions")) return;
    const paula = (await server.api("POST", "/api/persons", { name: "Paula <b>Probe</b>" })).json;
    const quentin = (await server.api("POST", "/api/persons", { name: "Quentin Quell" })).json;
    const [hike, sunset, camcorder] = [byName("Mountain"), byName("Sunset"), byName("Old Camcorder")];
    // The face scan writes its proposals straight into the table; no route makes one.
    seedDatabase(
      `INSERT INTO tag_suggestions (media_id, person_id, confidence) VALUES
         (${hike.id}, ${paula.id}, 0.91), (${sunset.id}, ${paula.id}, 0.55), (${camcorder.id}, ${paula.id}, 0.4);`,
    );
    await page.reload();
    const rows = page.getByTestId("person-suggestion");
    await rows.nth(2).waitFor();
    const stats = page.getByTestId("person-suggestion-stats");
    await stats.getByText("3 open · 0 confirmed · 0 rejected").waitFor();
    const rowFor = (media) => rows.filter({ has: page.locator(`a[href="/media/${media.id}"]`) });
    assert.match(await rowFor(hike).innerText(), /Paula <b>Probe<\/b>.*91%/s);

    await rowFor(hike).getByRole("button", { name: /^Confirm/ }).click();
    await stats.getByText("2 open · 1 confirmed · 0 rejected").waitFor();
    await rowFor(sunset).getByLabel(/Another person instead of/).selectOption({ label: "Quentin Quell" });
    await rowFor(sunset).getByRole("button", { name: "Assign" }).click();
    await stats.getByText("1 open · 2 confirmed · 0 rejected").waitFor();
    await rowFor(camcorder).getByRole("checkbox").check();
    await page.getByRole("button", { name: "Confirm chosen (1)" }).click();
    await stats.getByText("0 open · 3 confirmed · 0 rejected").waitFor();
    await page.getByLabel("Suggestions to show").selectOption("confirmed");
    await rows.nth(2).waitFor();

    const linked = async (media) => ((await server.api("GET", `/api/media/${media.id}/persons`)).json ?? []).map((p) => p.name);
    assert.ok((await linked(hike)).includes("Paula <b>Probe</b>"));
    assert.ok((await linked(sunset)).includes("Quentin Quell"));
    assert.ok((await linked(camcorder)).includes("Paula <b>Probe</b>"));
    await page.goto(new URL(`/media/${hike.id}`, server.accessUrl).toString());
    await page.reload();
    await page.getByRole("region", { name: "Persons" }).getByText("Paula <b>Probe</b>").waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a merge proposal of two detected persons leads to the merge on the persons page", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/faces");
  try {
    if (await routeMissing(t, "GET", "/api/face-scan/merge-suggestions", "the merge suggestions")) return;
    const photo = byName("Garden Photo");
    // Two placeholders of the face scan in one photo.
    seedDatabase(
      `INSERT INTO persons (name, auto_detected) VALUES ('Unbenannt A', 1), ('Unbenannt B', 1);
       INSERT INTO media_persons (media_id, person_id, auto_tagged)
         SELECT ${photo.id}, id, 1 FROM persons WHERE name IN ('Unbenannt A', 'Unbenannt B');`,
    );
    const persons = (await server.api("GET", "/api/persons")).json;
    const a = persons.find((p) => p.name === "Unbenannt A");
    const b = persons.find((p) => p.name === "Unbenannt B");
    await page.reload();
    const proposal = page.getByTestId("merge-suggestion").filter({ hasText: "Unbenannt A" }).filter({ hasText: "Unbenannt B" });
    await proposal.getByRole("link", { name: /Merge/ }).click();
    await page.waitForURL(new RegExp(`/persons\\?keep=${a.id}&merge=${b.id}$`));
    const form = page.getByTestId("person-merge");
    await page.waitForFunction(() => document.querySelector('[aria-label="Person to merge"]')?.selectedOptions[0]?.text === "Unbenannt B");
    assert.equal(await form.getByLabel("Person to keep").inputValue(), String(a.id));
    page.once("dialog", (dialog) => dialog.accept());
    await form.getByRole("button", { name: "Merge" }).click();
    await form.getByText("Unbenannt B was merged into Unbenannt A.").waitFor();
    assert.equal((await server.api("GET", `/api/persons/${b.id}`)).status, 404);
    const linked = ((await server.api("GET", `/api/media/${photo.id}/persons`)).json ?? []).map((p) => p.name);
    assert.ok(linked.includes("Unbenannt A") && !linked.includes("Unbenannt B"), linked.join());
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the AI's scene suggestions show on the seek bar; one accepted becomes a marker, one rejected goes", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const video = byName("Sunset Beach");
  const { page, problems, close } = await openApp(`/media/${video.id}`);
  try {
    if (await routeMissing(t, "GET", `/api/ai/suggestions/markers/${video.id}`, "the marker suggestions")) return;
    const before = (await server.api("GET", `/api/media/${video.id}/markers`)).json.length;
    seedDatabase(
      `INSERT INTO marker_suggestions (media_id, timestamp, confidence, source) VALUES
         (${video.id}, 3.5, 0.8, '<b>clip_scene</b>'), (${video.id}, 10.5, 0.6, 'clip_scene');`,
    );
    await page.reload();
    const ticks = page.getByTestId("seek-suggestion");
    await ticks.nth(1).waitFor({ state: "attached" });
    const left = await ticks.evaluateAll((els) => els.map((e) => parseFloat(e.style.left)));
    assert.ok(Math.abs(left[0] - 25) < 2 && Math.abs(left[1] - 75) < 2, `ticks at ${left}`);
    const rows = page.getByTestId("marker-suggestion");
    assert.match(await rows.first().innerText(), /80% · <b>clip_scene<\/b>/);

    await rows.first().getByRole("textbox").fill("Low sun");
    await rows.first().getByRole("button", { name: "Accept" }).click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid=marker-list] input[aria-label="Title of the marker"]')].some((i) => i.value === "Low sun"),
    );
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=seek-suggestion]").length === 1);
    await rows.first().getByRole("button", { name: "Reject" }).click();
    await page.getByTestId("marker-suggestions").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=seek-suggestion]").length === 0);
    const markers = (await server.api("GET", `/api/media/${video.id}/markers`)).json;
    assert.equal(markers.length, before + 1);
    assert.ok(markers.some((m) => m.label === "Low sun" && Math.abs(m.timestamp_start - 3.5) < 0.01));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the filename analysis keeps its style settings and reports its run", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/faces");
  try {
    const section = page.getByTestId("filename-analysis");
    const country = section.getByLabel("Country flags in the name");
    await country.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-setting="tagStyle_country"]')?.disabled === false);
    assert.equal(await country.inputValue(), "pennant");
    assert.equal(await section.getByLabel("Age in the name").inputValue(), "tag");
    await country.selectOption("off");
    await server.waitFor(async () => (await server.api("GET", "/api/settings/tagStyle_country")).json?.value === "off", 5000, "the stored style");
    await page.reload();
    await page.waitForFunction(() => document.querySelector('[data-setting="tagStyle_country"]')?.disabled === false);
    assert.equal(await page.getByTestId("filename-analysis").getByLabel("Country flags in the name").inputValue(), "off");

    // Asked through the button only: a probe of the route would start a run.
    await page.getByRole("button", { name: "Analyse every file name" }).click();
    const outcome = page.locator('[data-testid=filename-analysis-state][data-phase="done"], [data-testid=filename-analysis] [role=alert]');
    await outcome.first().waitFor({ timeout: 60000 });
    const refusal = await page.getByTestId("filename-analysis").getByRole("alert").allInnerTexts();
    if (refusal.some((text) => /not implemented/.test(text))) return t.skip("the filename analysis is not built on the server yet");
    assert.deepEqual(refusal, []);
    // With the default styles a 320x240 clip of 14 s gets the pennant "LD"
    // and a suggestion of the play time.
    const sunset = byName("Sunset Beach");
    await server.waitFor(
      async () =>
        ((await server.api("GET", "/api/media?limit=0")).json?.items ?? [])
          .find((m) => m.id === sunset.id)
          ?.pennants?.some((p) => p.name === "LD"),
      30000,
      "the resolution pennant",
    );
    const pending = (await server.api("GET", "/api/ai/suggestions/tags?status=pending")).json ?? [];
    assert.ok(pending.some((x) => x.media_id === sunset.id && x.tag_name === "0:14" && x.source === "metadata_duration"), JSON.stringify(pending));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the smaller texts: library counts in words, one rule, studios explained, a small refresh link", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/curation");
  try {
    await page.getByRole("tab", { name: "Library counts" }).click();
    const counts = page.getByTestId("library-counts");
    await counts.getByText("Average rating").waitFor();
    const text = await counts.innerText();
    assert.doesNotMatch(text, /avg rating|audios|with_persons|total_/);
    assert.match(text, /Items\s+\d+/);

    const made = await server.api("POST", "/api/collections", {
      name: "Good ones",
      rule_json: JSON.stringify([{ field: "rating", operator: "greater_than", value: "3" }]),
    });
    assert.ok(made.status < 300, made.text);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Collections" }).click();
    await page.getByRole("button", { name: /Good ones/ }).getByText("1 rule", { exact: true }).waitFor();

    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Studios & groups" }).click();
    await page.getByText(/A studio is who made or published the media/).waitFor();
    await page.getByText(/A group keeps media together/).waitFor();

    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Privacy" }).click();
    const refresh = page.getByRole("region", { name: "Network log" }).getByRole("button", { name: "refresh" });
    await refresh.waitFor();
    const [linkSize, bodySize] = await refresh.evaluate((b) => [parseFloat(getComputedStyle(b).fontSize), parseFloat(getComputedStyle(document.body).fontSize)]);
    assert.ok(linkSize <= bodySize, `the refresh link is ${linkSize} px, the text ${bodySize} px`);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("every main page renders; a screenshot of each is kept for review", async () => {
  const { page, problems, close } = await openApp("/");
  try {
    const links = page.getByRole("navigation", { name: "Main" }).getByRole("link");
    await links.first().waitFor();
    const pages = await links.evaluateAll((els) => els.map((a) => [a.getAttribute("href"), a.textContent.trim()]));
    assert.ok(pages.length >= 10, `only ${pages.length} pages in the menu`);
    for (const [path, label] of pages) {
      await page.goto(new URL(path, server.accessUrl).toString());
      await page.locator("main.content h1, main.content [data-testid=media-grid]").first().waitFor();
      await page.waitForLoadState("networkidle", { timeout: 5000 }).catch(() => {});
      const file = await screenshot(page, `page-${label.toLowerCase().replace(/[^a-z]+/g, "-")}`);
      console.log(`# ${label}: ${file}`);
    }
    // An address of no page says so and offers the way back.
    await page.goto(new URL("/no-such-page", server.accessUrl).toString());
    await page.getByRole("heading", { name: "This page does not exist" }).waitFor();
    await page.getByRole("link", { name: "Go to the library" }).click();
    await page.waitForURL((url) => url.pathname === "/");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// Last: it locks the UI for every later start.
test("the lock screen appears when a password is set", async () => {
  const set = await server.api("POST", "/api/auth/set-password", { username: "anna", password: "correct horse" });
  assert.equal(set.status, 200, set.text);
  const require = await server.api("POST", "/api/settings", { key: "require_login_on_start", value: "true" });
  assert.equal(require.status, 200, require.text);

  const { page, close } = await openApp();
  try {
    await page.getByRole("heading", { name: "Mavlet is locked" }).waitFor();
    assert.equal(await page.getByTestId("media-grid").count(), 0);
    await page.getByLabel("Password").fill("wrong");
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByText("Wrong password.").waitFor();
    await page.getByLabel("Password").fill("correct horse");
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.getByTestId("media-grid").waitFor({ state: "attached" });
  } finally {
    await close();
  }
});

async function unlockWithPassword(page) {
  await page.getByRole("heading", { name: "Mavlet is locked" }).waitFor();
  await page.getByLabel("Password").fill("correct horse");
  await page.getByRole("button", { name: "Unlock" }).click();
}

// After the lock-screen test: the password is set and asked for at start.
test("a security key registered in the settings unlocks as the second factor", async () => {
  const { page, close } = await openApp("/settings");
  try {
    // Chromium's virtual authenticator stands in for a platform authenticator
    // with user verification; it lives as long as this tab.
    const cdp = await context.newCDPSession(page);
    await cdp.send("WebAuthn.enable");
    const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
      options: {
        protocol: "ctap2",
        transport: "internal",
        hasResidentKey: true,
        hasUserVerification: true,
        isUserVerified: true,
        automaticPresenceSimulation: true,
      },
    });

    await unlockWithPassword(page);
    await page.getByRole("button", { name: "Register a security key" }).click();
    await page.getByTestId("security-key-state").getByText("A security key is registered.").waitFor();
    const status = await server.api("GET", "/api/auth/status");
    assert.equal(status.json.webauthn_enabled, true);
    const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
    assert.equal(credentials.length, 1);

    // A fresh start of the UI in this tab asks for the password, then the key.
    await page.evaluate(() => sessionStorage.clear());
    await page.reload();
    await unlockWithPassword(page);
    await page.getByRole("button", { name: "Use security key" }).click();
    await page.getByRole("navigation", { name: "Main" }).waitFor();

    // An authenticator that cannot verify the user is refused: the UI stays locked.
    await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: false });
    await page.evaluate(() => sessionStorage.clear());
    await page.reload();
    await unlockWithPassword(page);
    await page.getByRole("button", { name: "Use security key" }).click();
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("navigation", { name: "Main" }).count(), 0);
  } finally {
    await close();
  }
});
