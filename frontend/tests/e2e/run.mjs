// Browser tests of the web UI against the real server: Debian's chromium,
// headless, driven by playwright-core. MAVLET_BIN names the built server.
// Exit code 77 (a skip for CTest) when chromium or ffmpeg is not installed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { isAbsolute, join } from "node:path";
import { chromium } from "playwright-core";
import { CAPTION, makePhotos, Server, VISION_MODEL } from "./server.mjs";
import { colourfulPixels, decodePng } from "./png.mjs";
import { axeFigures, registerUiReach } from "./ui_reach.mjs";
import { collectionTests } from "./ui_collection.mjs";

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

// A state of the UI at a desktop's and a phone's width, kept for review;
// at either width nothing on the page may be wider than the window.
const STATE_SHOTS = join(SHOTS, "states");
const WIDTHS = [
  [1440, 900],
  [390, 844],
];

async function stateShots(page, name, { prepare } = {}) {
  mkdirSync(STATE_SHOTS, { recursive: true });
  for (const [width, height] of WIDTHS) {
    await page.setViewportSize({ width, height });
    if (prepare) await prepare(width);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: join(STATE_SHOTS, `${name}-${width}.png`), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name} at ${width} px scrolls sideways by ${overflow} px`);
    await axeFigures(page, name, width);
  }
  await page.setViewportSize({ width: 1400, height: 900 });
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

async function openApp(path = "/", on = server) {
  await context.clearCookies();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  const url = new URL(path, on.accessUrl);
  url.searchParams.set("token", on.token);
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

// A subtitle file beside an imported video, as a user would put it there.
function writeSubtitles(item, text) {
  const file = isAbsolute(item.path) ? item.path : join(server.mediaDir, item.path);
  const sidecar = file.replace(/\.[^./]+$/, ".srt");
  writeFileSync(sidecar, text);
  return sidecar;
}

test("an item page offers subtitles only where the item has them, and previews only where it has those", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Old Camcorder");
  const hike = byName("Mountain Hike");
  // The stored path names the file under its code: the sidecar goes beside it.
  const stored = (await server.api("GET", `/api/media/${hike.id}`)).json;
  writeSubtitles(stored, "1\n00:00:00,500 --> 00:00:03,500\nUp the hill, slowly\n");
  const { page, problems, close } = await openApp("/");
  try {
    const failed = [];
    const subtitleAsks = [];
    page.on("response", (r) => {
      const path = new URL(r.url()).pathname;
      if (/\/subtitles$/.test(path)) subtitleAsks.push(path);
      if (r.status() >= 400 && /\/(subtitles|trickplay)$/.test(path)) failed.push(`${r.status()} ${path}`);
    });
    await page.locator(`[data-testid=media-card][data-id="${item.id}"]`).click();
    await page.getByTestId("seekbar").waitFor();
    const controls = page.getByRole("toolbar", { name: "Playback" });
    await controls.waitFor();
    // Only the seek bar of the page: the browser's own controls are off.
    assert.equal(await page.getByTestId("video").evaluate((v) => v.controls), false);
    const details = await page.getByRole("region", { name: "Details" }).innerText();
    assert.match(details, /Container\s+AVI/);
    assert.match(details, new RegExp(`File on disk\\s+${item.path.split("/").pop().replace(/\./g, "\\.")}`));
    // Without subtitles there is no subtitle button: the one look for them
    // is the page's own, answered "no subtitles found".
    await page.waitForFunction((id) => performance.getEntriesByType("resource").some((e) => e.name.endsWith(`/media/${id}/subtitles`)), item.id);
    await page.getByRole("button", { name: "Full screen" }).waitFor();
    assert.equal(await controls.getByRole("button", { name: /Subtitles/ }).count(), 0);

    await page.goto(new URL(`/media/${hike.id}`, server.accessUrl).toString());
    const button = page.getByRole("toolbar", { name: "Playback" }).getByRole("button", { name: /Subtitles/ });
    await button.waitFor();
    assert.equal(await button.getAttribute("aria-pressed"), "true");
    // The track is the sidecar's, turned into WebVTT by the server.
    await page.waitForFunction(() => {
      const track = document.querySelector("[data-testid=video]")?.textTracks[0];
      return track && track.cues && track.cues.length === 1 && track.cues[0].text === "Up the hill, slowly";
    });
    await stateShots(page, "item-subtitles");
    await button.click();
    await page.waitForFunction(() => document.querySelector("[data-testid=video]").textTracks.length === 0);
    assert.equal(await button.getAttribute("aria-pressed"), "false");
    // The video without subtitles was asked for them once; that is the only
    // failed answer, and no trickplay index was asked for where there is none.
    assert.equal(subtitleAsks.filter((p) => p.endsWith(`/${item.id}/subtitles`)).length, 1);
    assert.deepEqual(failed, [`404 /api/media/${item.id}/subtitles`]);
    await screenshot(page, "item-video");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a video that loads without a picture in the browser plays through the server's transcode", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Harbour HEVC");
  const { page, problems, close } = await openApp(`/media/${item.id}`);
  try {
    const video = await waitForPlayback(page, "transcode");
    assert.match(await video.getAttribute("src"), /transcode=1$/);
    const size = await video.evaluate((v) => [v.videoWidth, v.videoHeight]);
    assert.deepEqual(size, [320, 240]);
    const box = await video.boundingBox();
    assert.ok(box.width > 300 && box.height > 200, `the picture is ${box.width}x${box.height}`);
    await page.getByText("This browser cannot show the picture of this file; the server converts it while it plays.").waitFor();
    await stateShots(page, "video-without-picture");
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
    const set = page.locator("[data-testid=duplicate-set][data-level=\"0\"]").filter({ hasText: "Sunset Beach" }).filter({ hasText: "Old Camcorder" });
    await set.waitFor();
    assert.equal(await set.getByTestId("set-level").innerText(), "level 0: identical file, 100 % alike");
    await set.getByRole("button", { name: "Not duplicates" }).click();
    await set.waitFor({ state: "detached" });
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
    const set = page.getByTestId("duplicate-set").filter({ hasText: "Mountain Hike" }).filter({ hasText: "Second Hike" });
    await set.waitFor({ timeout: 120000 });
    // The scan after the import may have found the copy first, at another level.
    const level = Number(await set.getAttribute("data-level"));
    assert.match(await set.getByTestId("set-level").innerText(), new RegExp(`^level ${level}: ${LEVEL_WORDS[level]}, 100 % alike$`));
    await set.getByRole("button", { name: "Not duplicates" }).click();
    await set.waitFor({ state: "detached" });
    const skipped = await server.api("GET", "/api/duplicates?status=skipped");
    const stored = skipped.json.find((p) => [p.media_id_a, p.media_id_b].sort().join() === [a.id, b.id].sort().join());
    assert.ok(stored, "the pair is not among the skipped ones");
  } finally {
    await close();
  }
});

test("a near-identical picture pair: keep the larger, trash the smaller, then it comes back from the trash", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/duplicates", "duplicate detection")) return;
  const { page, problems, close } = await openApp("/curation");
  try {
    // The scan of the previous test finds the pair; one more scan changes nothing.
    const set = page.locator("[data-testid=duplicate-set][data-level=\"2\"]").filter({ hasText: "Tall Tower small" });
    await server.waitFor(async () => (await server.api("GET", "/api/duplicates")).json?.some((p) => p.detection_level === 2), 120000, "the level-2 pair");
    await page.reload();
    await set.waitFor();
    assert.match(await set.getByTestId("set-level").innerText(), /^level 2: near-identical picture, \d+(\.\d+)? % alike$/);
    assert.equal(await set.getByTestId("set-item").count(), 2);
    const kept = byExactName("Tall Tower").id;
    const right = byExactName("Tall Tower small").id;
    // The page says that the other items go to the trash, from where they come back.
    await page.getByText(/"Keep this one, trash the others" moves the other items of its set to the trash/).waitFor();

    await set.locator(`[data-testid=set-item][data-id="${kept}"]`).getByRole("button", { name: "Keep this one, trash the others" }).click();
    await set.waitFor({ state: "detached" });
    assert.ok(!(await server.api("GET", "/api/media?limit=0")).json.items.some((m) => m.id === right), "the small copy is still in the library");

    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Trash" }).click();
    const row = page.locator(`[data-testid=trash-item][data-id="${right}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), /will be purged on /);
    await row.getByRole("button", { name: "Restore" }).click();
    await row.waitFor({ state: "detached" });
    assert.ok((await server.api("GET", "/api/media?limit=0")).json.items.some((m) => m.id === right), "the restored item is not in the library");
    // With the item back, its set is back among those to review.
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Curation" }).click();
    await set.waitFor();
    assert.equal(await set.getByTestId("set-item").count(), 2);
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
    // A second backup right after the first (the same minute as a rule, and
    // the start's own backup may share it too) gets a name of its own.
    const before = (await server.api("GET", "/api/backups")).json.length;
    const button = page.getByRole("button", { name: "Make a backup now" });
    const note = page.getByText(/^Backup mavlet_.*\.db made/);
    const made = [];
    for (let n = 1; n <= 2; n++) {
      await button.click();
      await page.waitForFunction(
        ({ rows, seen }) => {
          const named = /Backup (\S+) made/.exec(document.body.innerText);
          return document.querySelectorAll("[data-testid=backup-row]").length === rows && named && !seen.includes(named[1]);
        },
        { rows: before + n, seen: made },
      );
      made.push(/^Backup (\S+) made/.exec(await note.innerText())[1]);
    }
    const listed = (await server.api("GET", "/api/backups")).json.map((b) => b.file_path.split("/").pop());
    assert.equal(listed.length, before + 2);
    assert.ok(listed.indexOf(made[1]) >= 0 && listed.indexOf(made[1]) < listed.indexOf(made[0]), "the newer first");
    for (const name of made) await page.getByTestId("backup-row").getByText(name, { exact: true }).waitFor();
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

const readingOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

test("sorting by name reads A to Z; the keyboard selects, opens, steps through the listing and comes back to the card", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/");
  try {
    const cards = page.getByTestId("media-card");
    await cards.nth(server.mediaCount - 1).waitFor();
    await page.getByLabel("Sort by").selectOption("original_name");
    await page.waitForURL((url) => url.searchParams.get("sort") === "original_name" && url.searchParams.get("order") === "asc");
    await page.getByLabel("Ascending").waitFor();
    const expected = media.map((m) => m.display_title || m.original_name).sort(readingOrder.compare);
    await page.waitForFunction(
      (first) => document.querySelector("[data-testid=media-card]")?.getAttribute("title") === first,
      expected[0],
    );
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.getAttribute("title"))), expected);

    // Space selects the focused card and unselects it again.
    const third = cards.nth(2);
    await third.focus();
    await page.keyboard.press("Space");
    await page.getByTestId("selection-count").getByText("1 item selected").waitFor();
    assert.equal(await third.getAttribute("data-checked"), "true");
    await page.keyboard.press("Space");
    await page.getByTestId("selection-count").waitFor({ state: "detached" });
    // Ctrl+A selects every item of the view; Esc clears.
    await page.keyboard.press("Control+a");
    await page.getByTestId("selection-count").getByText(`${server.mediaCount} items selected`).waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("selection-count").waitFor({ state: "detached" });

    // Enter opens the focused card; the arrows step through the listing.
    const ids = await cards.evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
    await third.focus();
    await page.keyboard.press("Enter");
    await page.waitForURL(new RegExp(`/media/${ids[2]}$`));
    await page.getByRole("heading", { level: 1, name: expected[2] }).waitFor();
    await page.keyboard.press("ArrowRight");
    await page.waitForURL(new RegExp(`/media/${ids[3]}$`));
    await page.getByRole("heading", { level: 1, name: expected[3] }).waitFor();
    await page.getByRole("button", { name: "Previous item" }).click();
    await page.waitForURL(new RegExp(`/media/${ids[2]}$`));
    await page.keyboard.press("ArrowLeft");
    await page.waitForURL(new RegExp(`/media/${ids[1]}$`));
    await page.keyboard.press("ArrowLeft");
    await page.waitForURL(new RegExp(`/media/${ids[0]}$`));
    // The first item of the listing has no previous one.
    assert.equal(await page.getByRole("button", { name: "Previous item" }).isDisabled(), true);
    await page.getByRole("heading", { level: 1, name: expected[0] }).waitFor();
    await stateShots(page, "item-steps");

    // Back leads to the listing, with the focus on the card of the item left.
    await page.getByRole("button", { name: "Back" }).click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.waitForFunction((id) => document.activeElement?.getAttribute("data-id") === String(id), ids[0]);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a view saved under a name is listed, opened, renamed and deleted", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/filters", "saved filters")) return;
  const photos = media.filter((m) => m.media_type === "photo").length;
  const { page, problems, close } = await openApp("/?type=photo");
  try {
    const cards = page.getByTestId("media-card");
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=media-card]").length === n, photos);
    await page.getByLabel("Sort by").selectOption("original_name");
    await page.waitForURL((url) => url.searchParams.get("order") === "asc");
    await page.getByRole("button", { name: "Save filter" }).click();
    await page.getByLabel("Name of the saved filter").fill("Photos by name");
    await page.getByRole("group", { name: "Saved filters" }).getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText('Saved as "Photos by name".').waitFor();
    const stored = (await server.api("GET", "/api/filters")).json;
    assert.equal(stored.length, 1);
    assert.deepEqual(
      { name: stored[0].name, filter: JSON.parse(stored[0].filter_json), sort: stored[0].sort_field, order: stored[0].sort_direction },
      { name: "Photos by name", filter: { type: "photo" }, sort: "original_name", order: "asc" },
    );

    // Opened from the library's own list, in a plain view.
    await page.goto(new URL("/", server.accessUrl).toString());
    await cards.nth(server.mediaCount - 1).waitFor();
    await page.getByLabel("Open a saved filter").selectOption({ label: "Photos by name" });
    await page.waitForURL((url) => url.search === "?type=photo&sort=original_name&order=asc");
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=media-card]").length === n, photos);

    await page.getByRole("link", { name: "manage" }).click();
    const row = page.getByTestId("saved-filter");
    await row.waitFor();
    assert.equal(await row.getByTestId("saved-filter-summary").innerText(), "photos · sorted by Name, A→Z");
    await stateShots(page, "saved-filters");
    await row.getByRole("button", { name: "Rename" }).click();
    await row.getByLabel("New name for Photos by name").fill("Photo shelf");
    await row.getByRole("button", { name: "Save name" }).click();
    await page.locator('[data-testid=saved-filter][data-name="Photo shelf"]').waitFor();
    assert.deepEqual((await server.api("GET", "/api/filters")).json.map((f) => f.name), ["Photo shelf"]);
    await page.getByTestId("saved-filter").getByRole("link", { name: "Open" }).click();
    await page.waitForURL((url) => url.pathname === "/" && url.search === "?type=photo&sort=original_name&order=asc");
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=media-card]").length === n, photos);

    await page.goBack();
    page.once("dialog", (dialog) => dialog.accept());
    await page.getByTestId("saved-filter").getByRole("button", { name: "Delete" }).click();
    await page.getByText("No saved filter yet.").waitFor();
    assert.deepEqual((await server.api("GET", "/api/filters")).json, []);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("custom fields are defined, set and cleared on an item, and shown on its page", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  if (await routeMissing(t, "GET", "/api/custom-fields", "custom fields")) return;
  const photo = byName("Garden Photo");
  const { page, problems, close } = await openApp("/custom-fields");
  try {
    const form = page.getByRole("form", { name: "New field" });
    for (const [name, type, object] of [
      ["Location", "text", "media"],
      ["Shot on", "date", "media"],
      ["Reviewed", "bool", "media"],
      ["Birthplace", "text", "person"],
    ]) {
      await form.getByLabel("Field name").fill(name);
      await form.getByLabel("Type").selectOption(type);
      await form.getByLabel("For").selectOption(object);
      await form.getByRole("button", { name: "Add field" }).click();
      await page.locator(`[data-testid=field-row][data-name="${name}"]`).waitFor();
    }
    assert.deepEqual(await page.getByTestId("field-row").evaluateAll((els) => els.map((e) => e.dataset.name)), [
      "Birthplace",
      "Location",
      "Reviewed",
      "Shot on",
    ]);
    assert.match(await page.locator('[data-testid=field-row][data-name="Shot on"]').innerText(), /date, for media items/);
    await page.getByLabel("Fields of").selectOption("person");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=field-row]").length === 1);
    assert.equal(await page.getByTestId("field-row").getAttribute("data-name"), "Birthplace");
    await page.getByLabel("Fields of").selectOption("");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=field-row]").length === 4);
    await stateShots(page, "custom-fields");

    await page.goto(new URL(`/media/${photo.id}`, server.accessUrl).toString());
    const panel = page.getByRole("region", { name: "Custom fields" });
    const field = (name) => panel.locator(`[data-testid=custom-field][data-field="${name}"]`);
    await field("Location").waitFor();
    assert.deepEqual(await panel.getByTestId("custom-field").evaluateAll((els) => els.map((e) => e.dataset.field)), ["Location", "Reviewed", "Shot on"]);
    assert.equal(await field("Location").getByTestId("custom-field-value").innerText(), "not set");
    await field("Location").getByLabel("Value of Location").fill("Lisbon");
    await field("Location").getByRole("button", { name: "Set" }).click();
    await field("Location").getByTestId("custom-field-value").getByText("Lisbon").waitFor();
    await field("Shot on").getByLabel("Value of Shot on").fill("2024-05-01");
    await field("Shot on").getByRole("button", { name: "Set" }).click();
    await field("Shot on").getByTestId("custom-field-value").getByText("2024-05-01").waitFor();
    await field("Reviewed").getByLabel("Value of Reviewed").selectOption("true");
    await field("Reviewed").getByRole("button", { name: "Set" }).click();
    await field("Reviewed").getByTestId("custom-field-value").getByText("yes").waitFor();

    await page.reload();
    await field("Location").getByTestId("custom-field-value").getByText("Lisbon").waitFor();
    assert.equal(await field("Reviewed").getByTestId("custom-field-value").innerText(), "yes");
    await stateShots(page, "item-custom-fields");
    await field("Location").getByRole("button", { name: "Clear" }).click();
    await field("Location").getByTestId("custom-field-value").getByText("not set").waitFor();
    const values = (await server.api("GET", `/api/custom-fields/media/${photo.id}`)).json;
    assert.deepEqual(
      Object.fromEntries(values.map((v) => [v.name, v.value])),
      { Location: "", Reviewed: "true", "Shot on": "2024-05-01" },
    );
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the authenticator set-up shows its address as a QR code beside the text key", async (t) => {
  const { page, problems, close } = await openApp("/settings");
  try {
    await page.getByRole("button", { name: "Set up an authenticator app" }).click();
    const code = page.getByRole("img", { name: "QR code of the authenticator key" });
    await code.waitFor();
    const secret = await page.getByTestId("totp-secret").innerText();
    assert.match(secret, /^[A-Z2-7]{16,}$/);
    const box = await code.boundingBox();
    assert.ok(box.width >= 180 && Math.abs(box.width - box.height) < 2, `the code is ${box.width}x${box.height}`);
    // A reader decodes the address with the key, as a phone's camera would.
    const shot = join(tmpdir(), "mavlet-totp-code.png");
    await code.screenshot({ path: shot });
    const decoded = execFileSync("zbarimg", ["--raw", "-q", shot], { encoding: "utf8" }).trim();
    rmSync(shot, { force: true });
    assert.match(decoded, new RegExp(`^otpauth://totp/Mavlet:[^?]+\\?secret=${secret}&issuer=Mavlet&digits=6&period=30$`));
    await page.getByText(decoded, { exact: true }).waitFor();
    await stateShots(page, "totp-qr");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

const FLAG_NAME = /^\p{RI}{2} [A-Z]{2}$/u;

test("the tag pickers keep the country flags in a group of their own", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const item = byName("Party Fractal");
  const { page, problems, close } = await openApp("/");
  try {
    await page.getByTestId("media-card").nth(server.mediaCount - 1).waitFor();
    await page.getByRole("button", { name: /^Filters/ }).click();
    const tags = page.locator("fieldset.id-chooser").filter({ has: page.locator("legend", { hasText: /^Tags$/ }) });
    await tags.waitFor();
    const mainNames = await tags.locator(".chip").allInnerTexts();
    assert.ok(mainNames.length > 0 && mainNames.every((n) => !FLAG_NAME.test(n.trim())), `flags among the tags: ${mainNames}`);
    const flags = page.getByTestId("flag-chooser");
    assert.match(await flags.locator("summary").innerText(), /^Country flags 194$/);
    assert.equal(await flags.evaluate((d) => d.open), false);
    await flags.locator("summary").click();
    const europe = flags.locator("fieldset").filter({ has: page.locator("legend", { hasText: /^Europa$/ }) });
    await europe.getByText("\u{1F1E9}\u{1F1EA} DE", { exact: true }).click();
    await page.waitForURL((url) => url.searchParams.has("tags"));
    await page.getByText("No media match this view.").waitFor();
    assert.match(await flags.locator("summary").innerText(), /1 chosen/);
    await stateShots(page, "filters-flags");

    // The tag editor of an item: the user's tags to type, the flags to pick.
    await page.goto(new URL(`/media/${item.id}`, server.accessUrl).toString());
    const editor = page.getByRole("region", { name: "Tags" });
    await editor.getByLabel("Add a country flag").waitFor();
    const suggested = await editor.locator("datalist option").evaluateAll((els) => els.map((o) => o.value));
    assert.ok(suggested.length > 0 && suggested.every((n) => !FLAG_NAME.test(n)), `flags offered for typing: ${suggested}`);
    const groups = await editor.getByLabel("Add a country flag").evaluate((s) => [...s.querySelectorAll("optgroup")].map((g) => [g.label, g.children.length]));
    assert.deepEqual(groups, [["Europa", 47], ["Afrika", 55], ["Asien", 44], ["Nordamerika", 22], ["Suedamerika", 12], ["Ozeanien", 14]]);
    await editor.getByLabel("Add a country flag").selectOption({ label: "\u{1F1EE}\u{1F1F9} IT" });
    await page.getByTestId("item-tags").getByText("\u{1F1EE}\u{1F1F9} IT").waitFor();
    await editor.scrollIntoViewIfNeeded();
    await stateShots(page, "tag-editor-flags");
    assert.ok((await mediaTagNames(item.id)).includes("\u{1F1EE}\u{1F1F9} IT"));
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the maintenance page names the configured player by the program it checked", async () => {
  const { page, problems, close } = await openApp("/maintenance");
  try {
    const lights = page.getByTestId("health-light");
    await lights.first().waitFor();
    const names = await lights.locator("strong").allInnerTexts();
    // The test server's player is /bin/true, whose banner the light shows.
    assert.ok(names.includes("Video player: true"), names.join(", "));
    assert.ok(!names.includes("VLC"), names.join(", "));
    assert.match(await lights.filter({ hasText: "Video player: true" }).innerText(), /coreutils/);
    await stateShots(page, "maintenance-player");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("finding faces and rating photos without the AI inference server say which peer is missing and how to install it", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const photo = byName("Garden Photo");
  const { page, problems, close } = await openApp(`/media/${photo.id}`);
  try {
    const panel = page.getByRole("region", { name: "Image analysis" });
    await panel.getByRole("button", { name: "Find faces" }).click();
    const error = panel.getByTestId("image-analysis-error");
    await error.waitFor();
    const text = await error.innerText();
    assert.match(text, /^Finding faces needs the AI inference server, which did not answer: it is not running\./);
    assert.match(text, /ai_server\.py in the bin folder beside the Mavlet program/);
    assert.match(text, /opencv-python or mediapipe/);
    assert.doesNotMatch(text, /internal server error/i);
    await error.scrollIntoViewIfNeeded();
    await stateShots(page, "find-faces-without-peer");

    await page.goto(new URL("/analysis", server.accessUrl).toString());
    await page.getByRole("button", { name: "Rate unrated photos" }).click();
    const outcome = page.getByTestId("quality-batch-outcome");
    await outcome.waitFor({ timeout: 60000 });
    assert.match(await outcome.innerText(), /^None of the \d+ photos could be rated: the AI inference server did not answer, so it is not running\. .*ai_server\.py/);
    await stateShots(page, "quality-without-peer");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("the smart-collection editor starts a rule on another field with that field's own operator", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/collections");
  try {
    const editor = page.getByRole("form", { name: "New smart collection" });
    const field = editor.getByLabel("Field");
    const operator = editor.getByLabel("Operator");
    await operator.selectOption("contains");
    await field.selectOption("tag_count");
    assert.equal(await operator.inputValue(), "equals");
    const offered = await operator.evaluate((s) => [...s.options].map((o) => o.value));
    assert.ok(!offered.includes("contains"), offered.join());
    assert.equal(await editor.getByLabel("Value").inputValue(), "");
    await operator.selectOption("is_empty");
    assert.equal(await editor.getByLabel("Value").count(), 0);
    await stateShots(page, "collection-rule-editor");
    await editor.getByLabel("Collection name").fill("Untagged");
    await editor.getByRole("button", { name: "Save collection" }).click();
    await page.getByRole("button", { name: /Untagged/ }).getByText("1 rule", { exact: true }).waitFor();
    const made = (await server.api("GET", "/api/collections")).json.find((c) => c.name === "Untagged");
    assert.deepEqual(JSON.parse(made.rule_json), [{ field: "tag_count", operator: "is_empty", value: "" }]);
    // It holds the items without a tag.
    const untagged = [];
    for (const m of (await server.api("GET", "/api/media?limit=0")).json.items) if (!(m.tags ?? []).length) untagged.push(m.id);
    await page.getByRole("button", { name: /Untagged/ }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".collection-media [data-testid=media-card]").length === n, untagged.length);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("at 390 px the menu folds behind one button and no page scrolls sideways; at 1920 px the menu stays in one row", async () => {
  const { page, problems, close } = await openApp("/");
  try {
    const nav = page.getByRole("navigation", { name: "Main" });
    const links = nav.getByRole("link");
    await links.first().waitFor({ state: "attached" });
    const pages = await links.evaluateAll((els) => els.map((a) => a.getAttribute("href")));
    await page.setViewportSize({ width: 390, height: 844 });
    for (const path of pages) {
      await page.goto(new URL(path, server.accessUrl).toString());
      await page.locator("main.content h1, main.content [data-testid=media-grid]").first().waitFor();
      await page.waitForLoadState("networkidle", { timeout: 2000 }).catch(() => {});
      const { overflow, header, wide } = await page.evaluate(() => ({
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        header: document.querySelector(".topbar").getBoundingClientRect().height,
        wide: [...document.querySelectorAll("main *")]
          .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 && e.checkVisibility())
          .slice(0, 3)
          .map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
      }));
      assert.ok(overflow <= 0 && wide.length === 0, `${path} scrolls sideways by ${overflow} px: ${wide.join(", ")}`);
      assert.ok(header <= 90, `the header of ${path} takes ${header} of 844 px`);
      assert.equal(await links.first().isVisible(), false, `the menu of ${path} is open`);
    }
    const menu = page.getByRole("button", { name: "Menu" });
    await menu.click();
    assert.equal(await menu.getAttribute("aria-expanded"), "true");
    await nav.getByRole("link", { name: "Tags" }).waitFor();
    // Each of the menu's links is large enough to touch.
    const small = await links.evaluateAll((els) =>
      els.map((a) => [a.textContent.trim(), a.getBoundingClientRect().height]).filter(([, height]) => height < 39.5),
    );
    assert.deepEqual(small, [], "menu links below 40 px at 390 px");
    await page.screenshot({ path: join(STATE_SHOTS, "menu-open-390.png") });
    await nav.getByRole("link", { name: "Tags" }).click();
    await page.waitForURL((url) => url.pathname === "/tags");
    await page.getByRole("heading", { level: 1, name: "Tags" }).waitFor();
    assert.equal(await links.first().isVisible(), false);
    assert.equal(await menu.getAttribute("aria-expanded"), "false");

    await page.setViewportSize({ width: 1920, height: 1080 });
    assert.equal(await menu.isVisible(), false);
    const tops = await links.evaluateAll((els) => els.map((a) => (a.checkVisibility() ? Math.round(a.getBoundingClientRect().top) : -1)));
    assert.equal(new Set(tops).size, 1, `the menu at 1920 px is not one row of visible links: ${tops}`);
    const header = await page.evaluate(() => document.querySelector(".topbar").getBoundingClientRect().height);
    assert.ok(header <= 60, `the header at 1920 px is ${header} px high`);
    await page.screenshot({ path: join(STATE_SHOTS, "menu-1920.png") });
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

registerUiReach({ server, openApp, stateShots, byName, mediaSkip: () => mediaSkip });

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

// A second server that starts with no media folder at all, as on a new
// user's first start; its scans settle files within a fraction of a second.
let fresh = null;
let freshSkip = "";
// A tab kept open on it, as a user keeps one: the server ends when its last
// tab closes, and the tests open and close theirs one after the other.
let freshKeeper = null;

async function freshServer() {
  if (!fresh && !freshSkip) {
    fresh = new Server(binary, { media: false, ollama: false, env: { MAVLET_TEST_PERIOD_DIVISOR: "10" } });
    await fresh.start();
    if ((await fresh.api("GET", "/api/media?limit=1")).status === 501) freshSkip = "the media listing is not built on the server yet";
    freshKeeper = (await openApp("/settings", fresh)).page;
    await freshKeeper.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  }
  return fresh;
}

after(async () => {
  await freshKeeper?.close();
  await fresh?.stop();
});

function freshDatabase(sql) {
  const db = join(fresh.appDir, "data", "mavlet.db");
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, sql], { stdio: ["ignore", "pipe", "pipe"] });
}

// Notes, in the page, whether the grid ever said that no media match while
// the library was being scanned.
function watchForNoMatch() {
  window.sawNoMatch = false;
  window.cardCounts = [];
  window.taskLabels = [];
  const look = () => {
    for (const label of document.querySelectorAll("[data-testid=task] .task-label"))
      if (!window.taskLabels.includes(label.textContent)) window.taskLabels.push(label.textContent);
    if ([...document.querySelectorAll("p.meta")].some((p) => p.textContent === "No media match this view.")) window.sawNoMatch = true;
    const n = document.querySelectorAll("[data-testid=media-card]").length;
    if (window.cardCounts[window.cardCounts.length - 1] !== n) window.cardCounts.push(n);
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
}

async function cardsWithPictures(page, n) {
  await page.waitForFunction(
    (count) => {
      const cards = document.querySelectorAll("[data-testid=media-card]");
      const shown = [...document.querySelectorAll("[data-testid=media-card] img")].filter((i) => i.complete && i.naturalWidth > 0);
      return cards.length === count && shown.length === count;
    },
    n,
    { timeout: 120000 },
  );
}

test("a new library: the welcome panel adds a folder, says where a scan found nothing, and the grid follows the scan without a reload", async (t) => {
  const srv = await freshServer();
  if (freshSkip) return t.skip(freshSkip);
  const { page, problems, close } = await openApp("/", srv);
  try {
    const welcome = page.getByTestId("welcome");
    await welcome.getByRole("heading", { name: "Welcome to Mavlet" }).waitFor();
    assert.equal(await page.getByText("No media match this view.").count(), 0);
    await stateShots(page, "welcome");

    // A folder without media: the panel says the scan found nothing, and where.
    const empty = join(srv.root, "empty folder");
    mkdirSync(empty);
    await welcome.getByLabel("Folder path").fill(empty);
    await welcome.getByRole("button", { name: "Add folder and scan" }).click();
    const nothing = page.getByTestId("nothing-found");
    await nothing.getByRole("heading", { name: "The scan found no videos or photos" }).waitFor({ timeout: 60000 });
    assert.deepEqual(await nothing.getByTestId("searched-folders").locator("li").allInnerTexts(), [empty]);
    await stateShots(page, "nothing-found");

    // A folder of pictures, chosen with the folder picker.
    const library = join(srv.root, "library");
    const first = makePhotos(library, Array.from({ length: 8 }, (_, i) => `Beach ${i + 1}.jpg`));
    await page.evaluate(watchForNoMatch);
    await nothing.getByRole("button", { name: "Browse…" }).click();
    const picker = page.getByRole("dialog", { name: "Choose a folder" });
    await picker.getByRole("button", { name: "/", exact: true }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=picker-current]")?.textContent === "/");
    let at = "/";
    for (const part of library.split("/").filter(Boolean)) {
      at = join(at, part);
      await picker.getByRole("button", { name: part, exact: true }).click();
      await page.waitForFunction((want) => document.querySelector("[data-testid=picker-current]")?.textContent === want, at);
    }
    await picker.getByRole("button", { name: "Use this folder" }).click();
    assert.equal(await nothing.getByLabel("Folder path").inputValue(), library);
    // Until the first items are listed, the panel shows how far the scan is:
    // the listing and the request for the full scan wait while it is shown.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const hold = (url) => url.pathname === "/api/scan" || url.pathname === "/api/media";
    await page.route(hold, async (route) => {
      await held;
      await route.continue();
    });
    await nothing.getByRole("button", { name: "Add folder and scan" }).click();
    const progress = page.getByTestId("scan-progress");
    await progress.waitFor();
    assert.match(await progress.innerText(), new RegExp(`Looking for videos and photos in ${library}\\.`));
    await stateShots(page, "scan-progress");
    release();
    // The held requests go on before the interception ends.
    await page.unrouteAll({ behavior: "wait" });
    // The grid fills as the scan goes, and shows every item with its
    // picture at the end, without a reload.
    await cardsWithPictures(page, first);
    await page.getByTestId("total-count").getByText(`${first} items`).waitFor();
    await stateShots(page, "library-after-scan");

    // A second scan adds what came since, again without a reload.
    const more = makePhotos(library, Array.from({ length: 4 }, (_, i) => `Dune ${i + 1}.jpg`));
    await page.getByRole("button", { name: "Scan", exact: true }).click();
    await cardsWithPictures(page, first + more);
    await page.getByTestId("total-count").getByText(`${first + more} items`).waitFor();
    const seen = await page.evaluate(() => ({ noMatch: window.sawNoMatch, counts: window.cardCounts, labels: window.taskLabels }));
    console.log(`# card counts while the scans ran: ${seen.counts.join(" → ")}`);
    assert.equal(seen.noMatch, false, "the grid said that no media match while the library was scanned");
    // The header named the scan's tasks in English all along.
    assert.deepEqual(seen.labels.sort(), ["Media scan", "Thumbnails"]);
    assert.deepEqual((await srv.api("GET", "/api/media-paths")).json.map((r) => r.path), [empty, library].sort());
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a page recovers by itself when the server comes back after a restart", async (t) => {
  const srv = await freshServer();
  if (freshSkip) return t.skip(freshSkip);
  const { page, problems, close } = await openApp("/", srv);
  try {
    await page.getByTestId("media-card").first().waitFor();
    await srv.halt();
    // The tags page opened while the server is gone says so, and only that.
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Tags" }).click();
    const alert = page.locator("main").getByRole("alert");
    await alert.getByText("The server cannot be reached. Is it still running?").waitFor();
    assert.equal(await page.getByText("No tags.").count(), 0);
    await page.getByRole("banner").getByText(/Progress: The server cannot be reached/).waitFor();
    await stateShots(page, "server-gone");
    await srv.launch();
    // Without a click: the tags arrive and the failures go.
    await page.getByTestId("ungrouped-tags").getByText("Test", { exact: true }).waitFor({ timeout: 30000 });
    await page.locator("main").getByRole("alert").waitFor({ state: "detached" });
    await page.getByRole("banner").getByText(/Progress:/).waitFor({ state: "detached" });
    await stateShots(page, "server-back");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

// Rows written the way the scanner writes them, for a library of hundreds of
// items and thousands of duplicate pairs, without files behind them: sets of
// five near-identical pictures, and similar names that join them all.
const SHELF = 300;
const SET_SIZE = 5;
const OPEN_PAIRS = 10000;

function seedShelf(thumb) {
  freshDatabase(`
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${SHELF})
    INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, resolution, thumb_path, date_created)
      SELECT printf('shelf%04d', i), printf('Shelf photo %03d', i), printf('Shelf photo %03d', i), 'photo',
             printf('shelf/%04d.jpg', i), 20000 + i, '640x480', '${thumb}', printf('2019-01-01T%02d:%02d:00Z', i / 60, i % 60)
      FROM n;
    CREATE TEMP TABLE shelf AS SELECT id, CAST(substr(chiffre, 6) AS INTEGER) AS i FROM media WHERE chiffre LIKE 'shelf%';
    INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status)
      SELECT a.id, b.id, 2, 0.9 + ((a.id * 7 + b.id) % 10) / 100.0, 'open'
      FROM shelf a JOIN shelf b ON a.id < b.id AND (a.i - 1) / ${SET_SIZE} = (b.i - 1) / ${SET_SIZE};
    INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status)
      SELECT a.id, b.id, 3, 0.9, 'open'
      FROM shelf a JOIN shelf b ON a.id < b.id AND b.i - a.i <= 40 AND (a.i - 1) / ${SET_SIZE} <> (b.i - 1) / ${SET_SIZE}
      LIMIT ${OPEN_PAIRS - (SHELF / SET_SIZE) * ((SET_SIZE * (SET_SIZE - 1)) / 2)};`);
}

test("the duplicates review of thousands of pairs shows a page of sets at a time, reads the list in windows, asks for details only on screen, and trashes the others of every set after a confirmation", async (t) => {
  const srv = await freshServer();
  if (freshSkip) return t.skip(freshSkip);
  const real = (await srv.api("GET", "/api/media?limit=0")).json.items;
  assert.ok(real.length > 0 && real[0].thumb_path, "the new library has no item with a thumbnail yet");
  seedShelf(real[0].thumb_path);
  const total = (await srv.api("GET", "/api/media?limit=1")).json.total_count;
  assert.equal(total, real.length + SHELF);
  const page = await context.newPage();
  try {
    const failed = [];
    const details = [];
    const lists = [];
    let inFlight = 0;
    let mostAtOnce = 0;
    const isDetail = (r) => /^\/api\/media\/\d+$/.test(new URL(r.url()).pathname);
    // Chromium reports a keep-alive request (the heartbeat) as aborted after
    // its answer came: only a request without an answer has failed.
    const answered = new Set();
    page.on("response", (r) => {
      answered.add(r.request());
      if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
    });
    page.on("requestfailed", (r) => answered.has(r) || failed.push(`${r.failure()?.errorText} ${r.url()}`));
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/duplicates") lists.push(new URL(r.url()).searchParams);
      if (!isDetail(r)) return;
      details.push(r.url());
      mostAtOnce = Math.max(mostAtOnce, ++inFlight);
    });
    const done = (r) => isDetail(r) && inFlight--;
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    await context.clearCookies();
    const url = new URL("/", srv.accessUrl);
    url.searchParams.set("token", srv.token);
    await page.goto(url.toString());
    await page.getByTestId("media-card").first().waitFor();
    // The scans of the real items may have found some pairs too.
    const open = (await srv.api("GET", "/api/duplicates?status=open")).json.length;
    assert.ok(open >= OPEN_PAIRS, `${open} open pairs`);
    // The pairs past the first window arrive late, as from a far larger
    // library or a busy disk: a review that shows nothing until it has read
    // every pair waits for all of them; one that shows its first page of
    // sets as soon as it has them does not.
    const HOLD_MS = 5000;
    const laterWindows = (url) => url.pathname === "/api/duplicates" && Number(url.searchParams.get("offset")) >= 1000 && Number(url.searchParams.get("limit")) > 1;
    const holdBack = async (route) => {
      await new Promise((r) => setTimeout(r, HOLD_MS));
      await route.continue();
    };
    await page.route(laterWindows, holdBack);
    // From the click on the menu to the first sets on screen, with their buttons.
    const started = Date.now();
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Curation" }).click();
    await page.getByTestId("duplicate-set").first().getByRole("button", { name: "Not duplicates" }).waitFor();
    const firstSets = Date.now() - started;
    await page.unroute(laterWindows, holdBack);
    console.log(`# duplicates review: the first sets of ${open} open pairs showed ${firstSets} ms after the click (target: under 1000 ms)`);
    // A generous ceiling, not the target: a review that waits for any later
    // window cannot show a set before it, however fast the machine.
    assert.ok(firstSets < HOLD_MS, `the first sets showed after ${firstSets} ms`);
    await page.getByTestId("pair-count").getByText(`${open} open pairs`).waitFor();
    await page.getByLabel("Level").selectOption("2");
    const sets = page.getByTestId("duplicate-set").filter({ hasText: "Shelf photo" });
    await page.getByTestId("set-count").getByText("20 sets on this page").waitFor();
    // The items on screen get their details: a photo shows its resolution.
    await sets.first().getByTestId("set-item-facts").first().getByText(/640x480/).waitFor();
    assert.equal(await sets.first().getByTestId("set-item").count(), SET_SIZE);
    const size = await page.evaluate(() => ({ nodes: document.querySelectorAll("*").length, images: document.images.length }));
    assert.ok(size.nodes < 4000 && size.images <= 20 * SET_SIZE + 10, `the review renders ${JSON.stringify(size)}`);
    assert.ok(details.length < 20 * SET_SIZE, `${details.length} detail requests for the items of 20 sets`);
    assert.ok(mostAtOnce <= 3, `${mostAtOnce} detail requests at once`);
    // No part of the review asked for the whole list at once.
    assert.ok(lists.length > 0 && lists.every((q) => Number(q.get("limit")) >= 1 && Number(q.get("limit")) <= 1000), lists.map(String).join(" "));
    await stateShots(page, "duplicates-at-scale");
    // The next page holds other sets; the first page comes back.
    const firstShown = await sets.first().getByTestId("set-item").first().getAttribute("data-id");
    const pages = page.getByRole("navigation", { name: "Set pages above the sets" });
    await pages.getByRole("button", { name: "Next sets" }).click();
    await page.waitForFunction(
      (id) => !document.querySelector(`[data-testid=set-item][data-id="${id}"]`) && document.querySelectorAll("[data-testid=duplicate-set]").length === 20,
      firstShown,
    );
    await pages.getByRole("button", { name: "First sets" }).click();
    await page.locator(`[data-testid=set-item][data-id="${firstShown}"]`).waitFor();

    // One action for the whole page, after a confirmation that names the count.
    const firstItem = await sets.first().getByTestId("set-item").first().getAttribute("data-id");
    const going = await page.evaluate(() =>
      [...document.querySelectorAll("[data-testid=duplicate-set]")].reduce((n, s) => n + s.querySelectorAll("[data-testid=set-item]").length - 1, 0),
    );
    const trashedBefore = (await srv.api("GET", "/api/trash")).json.length;
    await page.getByRole("button", { name: "Keep the marked item of each set, trash the others" }).click();
    const dialog = page.getByRole("alertdialog", { name: `Move ${going} items to the trash?` });
    await dialog.getByRole("heading", { name: `Move ${going} items to the trash?` }).waitFor();
    await stateShots(page, "duplicates-confirm");
    await dialog.getByRole("button", { name: `Move ${going} items to the trash` }).click();
    await page.getByTestId("bulk-state").getByText(`${going} items moved to the trash.`).waitFor({ timeout: 60000 });
    assert.equal((await srv.api("GET", "/api/trash")).json.length, trashedBefore + going);
    // The next sets follow on their own, none of them one just decided.
    await page.getByTestId("set-count").getByText("20 sets on this page").waitFor();
    assert.equal(await page.locator(`[data-testid=set-item][data-id="${firstItem}"]`).count(), 0);
    assert.equal(await page.getByTestId("duplicate-set").count(), 20);

    // The similar names join every shelf item into one large set: a part of
    // it shows until all are asked for.
    await page.getByLabel("Level").selectOption("3");
    const large = page.getByTestId("duplicate-set").filter({ hasText: "Shelf photo" });
    await large.first().waitFor({ timeout: 60000 });
    const showAll = large.first().getByRole("button", { name: /^Show all \d+ items$/ });
    await showAll.waitFor();
    const n = Number(/\d+/.exec(await showAll.innerText())[0]);
    assert.ok(n > 100 && n <= SHELF, `${n} items in the large set`);
    assert.equal(await large.first().getByTestId("set-item").count(), 24);
    assert.ok(mostAtOnce <= 3, `${mostAtOnce} detail requests at once`);
    assert.deepEqual(failed, []);
  } finally {
    await page.close();
  }
});

test("in a library of hundreds, Ctrl+A selects the whole view and the item page steps across the listing's pages", async (t) => {
  const srv = await freshServer();
  if (freshSkip) return t.skip(freshSkip);
  const total = (await srv.api("GET", "/api/media?limit=1")).json.total_count;
  assert.ok(total > 48, `only ${total} items`);
  const { page, problems, close } = await openApp("/?sort=original_name&order=asc", srv);
  try {
    const cards = page.getByTestId("media-card");
    await cards.nth(47).waitFor();
    await page.locator("body").press("Control+a");
    await page.getByTestId("selection-count").getByText(`${total} items selected`).waitFor();
    await stateShots(page, "library-select-all");
    await page.locator("body").press("Escape");
    await page.getByTestId("selection-count").waitFor({ state: "detached" });

    // The last item of the first page steps to the first of the second.
    const names = (await srv.api("GET", "/api/media?sort=original_name&order=asc&limit=49")).json.items.map((m) => m.display_title);
    await cards.nth(47).click();
    await page.getByRole("heading", { level: 1, name: names[47] }).waitFor();
    await page.getByRole("button", { name: "Next item" }).click();
    await page.getByRole("heading", { level: 1, name: names[48] }).waitFor();
    await page.keyboard.press("ArrowLeft");
    await page.getByRole("heading", { level: 1, name: names[47] }).waitFor();
    assert.deepEqual(problems.filter((p) => !/Failed to load/.test(p)), []);
  } finally {
    await close();
  }
});

collectionTests({ binary, openApp, stateShots });
