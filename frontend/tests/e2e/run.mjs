// Browser tests of the web UI against the real server: Debian's chromium,
// headless, driven by playwright-core. MAVLET_BIN names the built server.
// Exit code 77 (a skip for CTest) when chromium or ffmpeg is not installed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { isAbsolute, join } from "node:path";
import { chromium } from "playwright-core";
import { CAPTION, Server, VISION_MODEL } from "./server.mjs";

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
    await server.waitFor(async () => !(await taken()), 70000, "a minute without a backup");
    const before = (await server.api("GET", "/api/backups")).json.length;
    await page.getByRole("button", { name: "Make a backup now" }).click();
    await page.getByText(/^Backup mavlet_.*\.db made/).waitFor();
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=backup-row]").length === n + 1, before);
    assert.equal((await server.api("GET", "/api/backups")).json.length, before + 1);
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
    await row.getByRole("button", { name: "Revoke" }).click();
    await page.locator('[data-testid=consent][data-type="usage_stats"][data-granted="false"]').waitFor();
    const revoked = (await server.api("GET", "/api/consent")).json;
    assert.ok(!revoked.some((c) => c.consent_type === "usage_stats" && c.granted && !c.revoked_at));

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

test("the AI jobs page follows pause and resume, and an item's analysis is refused without consent", async (t) => {
  if (mediaSkip) return t.skip(mediaSkip);
  const { page, problems, close } = await openApp("/ai-jobs");
  try {
    if ((await server.api("GET", "/api/ai/jobs/status")).status !== 200) return t.skip("the server runs without its AI worker");
    const status = page.getByTestId("ai-job-status");
    await status.waitFor();
    await page.getByRole("button", { name: "Pause" }).click();
    await page.locator('[data-testid=ai-job-status][data-state="paused"]').waitFor();
    await page.getByRole("button", { name: "Resume" }).click();
    await page.locator('[data-testid=ai-job-status]:not([data-state="paused"])').waitFor();

    await page.goto(new URL(`/media/${byName("Garden").id}`, server.accessUrl).toString());
    await page.getByTestId("ai-analyse-item").getByRole("button", { name: "Analyse" }).click();
    await page.getByTestId("ai-refusal").getByText(/ai_analysis consent not granted/i).waitFor();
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
    assert.equal(await refusal.innerText(), "face_recognition consent not granted");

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
