// Browser tests of a collection as a person lives in it: duplicate sets to
// work through, sound the browser cannot decode, the full-size photo view
// and the previews under the pointer. They run on a server of their own,
// whose media folder holds the files these tests need.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, copyFileSync, mkdirSync, openSync, rmSync, truncateSync } from "node:fs";
import { join } from "node:path";
import { ffmpeg, Server } from "./server.mjs";
import { colourfulPixels, decodePng } from "./png.mjs";

// Makes an empty file and returns its name.
function openClose(file) {
  closeSync(openSync(file, "w"));
  return file;
}

// The collection's files; returns how many there are.
function makeCollection(dir) {
  mkdirSync(join(dir, "trip"), { recursive: true });
  // H.264 with AC-3 sound in five channels: the browser shows the picture
  // and plays no sound. Long enough that its conversion reports progress.
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc2=duration=240:size=160x120:rate=10",
    "-f", "lavfi", "-i", "sine=frequency=500:duration=240:sample_rate=48000",
    "-ac", "6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "ac3", "-shortest", join(dir, "Cinema Night.mkv"),
  ]);
  // A video the browser plays as it is, long enough for a trickplay sheet.
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc=duration=12:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=12",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
    join(dir, "Harbour Walk.mp4"),
  ]);
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=2400x1600", "-frames:v", "1", join(dir, "Lake Large.jpg")]);
  ffmpeg(["-f", "lavfi", "-i", "smptebars=size=640x480", "-frames:v", "1", join(dir, "Lake Bars.jpg")]);
  copyFileSync(join(dir, "Lake Bars.jpg"), join(dir, "Lake Bars copy.jpg"));
  ffmpeg(["-i", join(dir, "Lake Bars.jpg"), "-vf", "scale=320:240", "-frames:v", "1", join(dir, "trip", "Lake Bars small.jpg")]);
  ffmpeg(["-f", "lavfi", "-i", "mandelbrot=size=800x600", "-frames:v", "1", join(dir, "Lake Fractal.jpg")]);
  // H.264 with AC-3 sound in an MP4, which its conversion replaces under its
  // own name. Noise, so that its live conversion arrives only a little ahead
  // of the playing position.
  ffmpeg([
    "-f", "lavfi", "-i", "cellauto=size=480x270:rate=25:rule=110,noise=alls=80:allf=t,format=yuv420p",
    "-f", "lavfi", "-i", "sine=frequency=600:duration=40:sample_rate=48000",
    "-ac", "6", "-t", "40", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "26", "-pix_fmt", "yuv420p",
    "-c:a", "ac3", join(dir, "Concert Hall.mp4"),
  ]);
  // MPEG-4 Visual with MP3 sound in an AVI: the browser plays neither.
  ffmpeg([
    "-f", "lavfi", "-i", "rgbtestsrc=duration=20:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=frequency=300:duration=20",
    "-c:v", "mpeg4", "-q:v", "5", "-c:a", "libmp3lame", "-shortest", join(dir, "Old Tape.avi"),
  ]);
  // HEVC with AAC sound in an MP4, as phones record: Chromium without a
  // hardware decoder plays its sound and shows no picture.
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc2=duration=20:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=frequency=700:duration=20",
    "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-shortest", join(dir, "Phone Clip.mp4"),
  ]);
  // Formats browsers do not show: the server renders them as JPEG. The HEIC
  // photo comes from the tests' own encoder (libheif), which CTest names.
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=1200x800", "-frames:v", "1", join(dir, "Scan Page.tiff")]);
  const makePhoto = process.env.MAVLET_MAKE_PHOTO;
  assert.ok(makePhoto, "MAVLET_MAKE_PHOTO must name the tests' photo maker (CTest sets it), for the HEIC photo");
  execFileSync(makePhoto, [join(dir, "Holiday Snap.heic"), "900", "600"], { stdio: ["ignore", "ignore", "pipe"] });
  return 12;
}

export function collectionTests({ binary, openApp, stateShots }) {
  let srv = null;
  let keeper = null;
  let items = [];
  const folder = () => join(srv.root, "collection");

  // One server for these tests, started at first use, with its files
  // imported, their thumbnails made and a trickplay sheet for the videos.
  let ready = null;
  const collection = () => (ready ??= prepare());
  async function prepare() {
    // Its scans take a file once it has been still for a fraction of a second.
    srv = new Server(binary, { media: false, ollama: false, env: { MAVLET_TEST_PERIOD_DIVISOR: "10" } });
    // The files come first: while ffmpeg runs this process reads no socket,
    // and a connection the server closes meanwhile would be taken up again.
    const count = makeCollection(folder());
    await srv.start();
    // The server ends when its last tab closes: one stays open.
    keeper = (await openApp("/settings", srv)).page;
    assert.equal((await srv.api("POST", "/api/media-paths", { path: folder() })).status, 200);
    // A file still being written is left for the next scan, and each scan
    // makes the thumbnails still missing: scan until all are in.
    let lastScan = Date.now();
    const imported = () => items.length === count && items.every((m) => m.thumb_path);
    await srv
      .waitFor(
        async () => {
          items = (await srv.api("GET", "/api/media?limit=0")).json?.items ?? [];
          if (!imported() && Date.now() - lastScan > 3000) {
            lastScan = Date.now();
            await srv.api("POST", "/api/scan");
          }
          return imported();
        },
        120000,
        "the import of the collection",
      )
      .catch((e) => {
        const state = items.map((m) => `${m.original_name} (${m.thumb_path ? "thumbnail" : "no thumbnail"})`);
        throw new Error(`${count} files, imported: ${state.join(", ")}\n${e.message}`);
      });
    for (const video of items.filter((m) => m.media_type === "video")) {
      assert.equal((await srv.api("POST", `/api/media/${video.id}/regenerate-trickplay`)).status, 200);
    }
    await srv.waitFor(
      async () => {
        items = (await srv.api("GET", "/api/media?limit=0")).json?.items ?? [];
        return items.filter((m) => m.media_type === "video").every((m) => m.trickplay_path);
      },
      120000,
      "the trickplay sheets",
    );
    return srv;
  }

  after(async () => {
    await keeper?.close();
    await srv?.stop();
  });

  const named = (name) => {
    const item = items.find((m) => m.original_name === name);
    assert.ok(item, `no item named "${name}" in ${items.map((m) => m.original_name).join(", ")}`);
    return item;
  };

  function seed(sql) {
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(srv.appDir, "data", "mavlet.db"), sql], { stdio: ["ignore", "pipe", "pipe"] });
  }

  // A pair as the scans record it, unless one of the two items is already recorded.
  function seedPair(x, y, level, similarity) {
    const [a, b] = [x.id, y.id].sort((p, q) => p - q);
    seed(`INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status)
          SELECT ${a}, ${b}, ${level}, ${similarity}, 'open'
          WHERE NOT EXISTS (SELECT 1 FROM duplicates WHERE media_id_a IN (${a}, ${b}) AND media_id_b IN (${a}, ${b}));
          UPDATE duplicates SET detection_level = ${level}, similarity = ${similarity}, status = 'open'
          WHERE media_id_a IN (${a}, ${b}) AND media_id_b IN (${a}, ${b});`);
  }

  // The open pairs the review counts, as the page's count reads them.
  const openCount = async () => Number((await fetch(`${srv.base}/api/duplicates?status=open&limit=1&offset=999999`, { headers: { Authorization: `Bearer ${srv.token}` } })).headers.get("X-Total-Count"));

  test("duplicates show as sets with each item's folder, name, size, resolution, type and date; keeping one trashes the others, their pairs leave the count, and an undo brings the whole set back", async () => {
    await collection();
    const bars = named("Lake Bars");
    const copy = named("Lake Bars copy");
    const small = named("Lake Bars small");
    const fractal = named("Lake Fractal");
    // Only these pairs are open: the review's count is theirs.
    seed("UPDATE duplicates SET status = 'skipped' WHERE status = 'open';");
    seedPair(bars, copy, 2, 0.984375);
    seedPair(copy, small, 2, 0.953125);
    seedPair(small, fractal, 3, 0.9);
    const { page, problems, close } = await openApp("/curation", srv);
    try {
      const set = page.getByTestId("duplicate-set").filter({ hasText: "Lake Bars copy" });
      await set.waitFor();
      assert.equal(await set.getAttribute("data-level"), "2");
      assert.equal(await set.getByTestId("set-item").count(), 3);
      assert.match(await set.getByTestId("set-level").innerText(), /^level 2: near-identical picture, 95\.31–98\.44 % alike$/);
      await page.getByTestId("pair-count").getByText("3 open pairs", { exact: true }).waitFor();
      const item = (it) => set.locator(`[data-testid=set-item][data-id="${it.id}"]`);
      // Each item says where it lies and what it is.
      await item(small).getByTestId("set-item-folder").getByText("Folder: trip").waitFor();
      assert.equal(await item(small).getByTestId("set-item-name").innerText(), "Lake Bars small.jpg");
      await item(bars).getByTestId("set-item-folder").getByText("Folder: (top of the media folder)").waitFor();
      const facts = await item(bars).getByTestId("set-item-facts").innerText();
      assert.match(facts, /^\d+(\.\d)? KB · 640x480 · photo · \S.+\d/, facts);
      assert.match(await item(small).getByTestId("set-item-facts").innerText(), /320x240 · photo/);
      // Each item's controls name it.
      await item(small).getByRole("radio", { name: "Keep Lake Bars small.jpg", exact: true }).waitFor();
      await item(small).getByRole("button", { name: "Keep this one, trash the others: Lake Bars small.jpg", exact: true }).waitFor();
      // The largest file is the one marked to keep; of equal ones the older.
      const keeper = [bars, copy].sort((p, q) => q.file_size - p.file_size || p.id - q.id)[0];
      assert.equal(await item(keeper).getByRole("radio", { name: /^Keep / }).isChecked(), true);
      const other = page.getByTestId("duplicate-set").filter({ hasText: "Lake Fractal" });
      await other.waitFor();
      assert.equal(await other.getAttribute("data-level"), "3");
      await stateShots(page, "duplicate-sets");

      // The confirmation for the whole page holds the keyboard, and gives it back.
      const opener = page.getByRole("button", { name: "Keep the marked item of each set, trash the others" });
      await opener.click();
      const dialog = page.getByRole("alertdialog", { name: "Move 3 items to the trash?" });
      await dialog.waitFor();
      const focused = () => page.evaluate(() => ({ text: document.activeElement?.textContent ?? "", inDialog: !!document.activeElement?.closest("[role=alertdialog]") }));
      assert.deepEqual(await focused(), { text: "Cancel", inDialog: true });
      for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        assert.equal((await focused()).inDialog, true, `after ${key} the focus left the dialog`);
      }
      await stateShots(page, "duplicates-confirm-focus");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await opener.evaluate((b) => b === document.activeElement), true, "the focus did not go back to the button");
      assert.equal((await srv.api("GET", "/api/trash")).json.length, 0);

      const keepBars = async () => {
        await item(bars).getByRole("button", { name: /^Keep this one, trash the others/ }).click();
        await set.waitFor({ state: "detached" });
        // The trashed small copy's pair with the fractal left the view with
        // it, and no pair is left to review.
        await other.waitFor({ state: "detached" });
        await page.getByTestId("pair-count").getByText("0 open pairs", { exact: true }).waitFor();
        await page.getByText("No open pairs here.").waitFor();
        const trashed = (await srv.api("GET", "/api/trash")).json.map((t) => t.id).sort((p, q) => p - q);
        assert.deepEqual(trashed, [copy.id, small.id].sort((p, q) => p - q));
        // Keeping records no decision: only the trash took the pairs out of
        // the open windows, which the count follows; the whole list keeps them.
        assert.equal((await srv.api("GET", "/api/duplicates?limit=100000")).json.length, 0);
        assert.equal((await srv.api("GET", "/api/duplicates")).json.length, 3);
        for (const status of ["kept_a", "kept_b"]) assert.deepEqual((await srv.api("GET", `/api/duplicates?status=${status}`)).json, []);
      };
      await keepBars();
      await stateShots(page, "duplicate-sets-after-keep");

      // Undo in the header brings the items back, and with them both sets.
      await page.getByRole("button", { name: "Undo trash of 2 items" }).click();
      await page.getByTestId("undo-status").getByText("Undone: trash of 2 items").waitFor();
      await set.waitFor();
      assert.equal(await set.getByTestId("set-item").count(), 3);
      await other.waitFor();
      await page.getByTestId("pair-count").getByText("3 open pairs", { exact: true }).waitFor();
      assert.equal((await srv.api("GET", "/api/trash")).json.length, 0);
      await stateShots(page, "duplicate-sets-after-undo");

      await keepBars();
      // Read anew, the view still leaves out what went to the trash; the
      // pairs themselves stay.
      await page.reload();
      await page.getByTestId("pair-count").getByText("0 open pairs", { exact: true }).waitFor();
      await page.waitForFunction(() => !document.querySelector("[data-testid=sets-reading]"));
      assert.equal(await page.getByTestId("duplicate-set").count(), 0);
      // The pair stays recorded: the whole list holds it, while a window of
      // open pairs leaves it out for as long as its item is in the trash.
      const smallFractal = (p) => p.media_id_a === Math.min(small.id, fractal.id) && p.media_id_b === Math.max(small.id, fractal.id);
      assert.ok((await srv.api("GET", "/api/duplicates")).json.some(smallFractal));
      assert.ok(!(await srv.api("GET", "/api/duplicates?level=3")).json.some(smallFractal));
      assert.deepEqual(problems, []);
    } finally {
      await close();
      for (const id of [copy.id, small.id]) await srv.api("POST", `/api/media/${id}/restore`);
    }
  });

  test("a scan that takes a while to read its files shows as running until it has recorded its pairs, then says finished with the new count", async () => {
    await collection();
    // Two equal tapes of 8 GiB (holes, no room on disk): hashing them takes
    // the scan well beyond the 12 s an unchanged count once stood for.
    const tapes = join(folder(), "tapes");
    mkdirSync(tapes, { recursive: true });
    const size = 8 * 1024 ** 3;
    for (const name of ["tape-a.bin", "tape-b.bin"]) truncateSync(openClose(join(tapes, name)), size);
    seed(`INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created) VALUES
            ('TAPEAAA1', 'Backup Tape A', 'Backup Tape A', 'video', 'tapes/tape-a.bin', ${size}, '2020-01-01T10:00:00Z'),
            ('TAPEBBB2', 'Backup Tape B', 'Backup Tape B', 'video', 'tapes/tape-b.bin', ${size}, '2020-01-01T10:00:00Z');`);
    const tapePair = async () =>
      (await srv.api("GET", "/api/duplicates")).json.some((p) => p.filename_a.startsWith("Backup Tape") && p.filename_b.startsWith("Backup Tape"));
    const before = await openCount();
    const { page, problems, close } = await openApp("/curation", srv);
    try {
      const state = page.getByTestId("scan-state");
      const button = page.getByRole("button", { name: "Scan now" });
      await page.getByTestId("pair-count").waitFor();
      await button.click();
      await state.getByText("Scanning", { exact: false }).waitFor();
      await page.getByRole("banner").getByTestId("task").filter({ hasText: "Duplicate scan" }).waitFor();
      assert.equal(await button.isDisabled(), true);
      await stateShots(page, "duplicates-scan-running");
      // Until its pairs are recorded, the page never calls the scan finished.
      const started = Date.now();
      while (!(await tapePair())) {
        const text = await state.innerText();
        assert.ok(!/finished|ended/.test(text), `after ${Date.now() - started} ms, with the pairs not yet recorded, the page says "${text}"`);
        assert.ok(Date.now() - started < 600000, "the scan did not end within 10 minutes");
        await new Promise((r) => setTimeout(r, 500));
      }
      console.log(`# the scan of two 8 GiB tapes took about ${Date.now() - started} ms`);
      const after = await openCount();
      assert.ok(after > before, `${after} open pairs after the scan, ${before} before`);
      await state.getByText(`Scan finished: ${after} open pair${after === 1 ? "" : "s"}.`, { exact: true }).waitFor();
      await page.getByTestId("pair-count").getByText(`${after} open pair${after === 1 ? "" : "s"}`, { exact: true }).waitFor();
      // The new set shows without a reload.
      const tapesSet = page.locator("[data-testid=duplicate-set][data-level=\"0\"]").filter({ hasText: "Backup Tape A" }).filter({ hasText: "Backup Tape B" });
      await tapesSet.waitFor();
      assert.equal(await button.isDisabled(), false);
      await stateShots(page, "duplicates-scan-finished");
      assert.deepEqual(problems, []);
    } finally {
      await close();
      seed(`DELETE FROM duplicates WHERE media_id_a IN (SELECT id FROM media WHERE chiffre IN ('TAPEAAA1', 'TAPEBBB2'))
              OR media_id_b IN (SELECT id FROM media WHERE chiffre IN ('TAPEAAA1', 'TAPEBBB2'));
            DELETE FROM media WHERE chiffre IN ('TAPEAAA1', 'TAPEBBB2');`);
      rmSync(tapes, { recursive: true, force: true });
    }
  });

  // Converted to MP4, each plays directly and seeks, the offer goes and the
  // page asks no more: an MKV and an AVI become new files, an MP4 whose sound
  // the browser lacks, or whose HEVC picture it cannot show, is converted
  // under its own name. `sound`: the page knows the sound is lacking before
  // it plays anything; `picture`: a colourful picture to look for.
  const conversions = [
    { name: "Cinema Night", kind: "mkv", sound: true, picture: true, first: "This browser cannot decode the sound of this file (AC-3); the server converts it while it plays." },
    { name: "Concert Hall", kind: "mp4-ac3", sound: true, picture: false, first: "This browser cannot decode the sound of this file (AC-3); the server converts it while it plays." },
    { name: "Old Tape", kind: "avi", sound: false, picture: true, first: "This browser cannot play the file directly; the server converts it while it plays." },
    { name: "Phone Clip", kind: "mp4-hevc", sound: false, picture: true, first: "This browser cannot show the picture of this file; the server converts it while it plays." },
  ];
  // The strongly coloured pixels of the player's picture as the page draws it.
  const drawnPixels = async (page) => colourfulPixels(decodePng(await page.getByTestId("video").screenshot()));
  // The playing position the player shows ("0:15 / 0:20"), in seconds.
  const shownTime = async (page) => {
    const [at, length] = (await page.getByTestId("play-time").innerText()).split(" / ").map((t) => t.split(":").reduce((s, n) => s * 60 + Number(n), 0));
    return { at, length };
  };
  for (const { name, kind, sound, picture, first } of conversions) {
    test(`a video the browser cannot play as it is (${kind}) plays through the live conversion, and converted to MP4 it plays directly and seeks, the page asking no more`, async () => {
      await collection();
      const film = named(name);
      const before = (await srv.api("GET", `/api/media/${film.id}`)).json;
      const { page, problems, close } = await openApp(`/media/${film.id}`, srv);
      try {
        const asked = [];
        const itemReads = [];
        page.on("request", (r) => {
          const url = new URL(r.url());
          if (/\/stream$/.test(url.pathname)) asked.push(url.search);
          if (url.pathname === `/api/media/${film.id}`) itemReads.push(Date.now());
        });
        await page.evaluate(() => {
          window.sawConverting = false;
          new MutationObserver(() => {
            if (document.querySelector("[data-testid=convert-progress]")) window.sawConverting = true;
          }).observe(document.body, { childList: true, subtree: true, characterData: true });
        });
        const video = page.getByTestId("video");
        await page.waitForFunction(() => {
          const v = document.querySelector("[data-testid=video]");
          return v && v.dataset.source === "transcode" && v.currentTime > 0.5;
        }, null, { timeout: 60000 });
        await page.getByText(first).waitFor();
        if (picture) assert.ok((await drawnPixels(page)) > 1000, "the live conversion shows no picture");
        if (sound) {
          // Straight to the conversion, and the sound is decoded there.
          assert.ok(asked.every((q) => q === "?transcode=1"), `stream requests: ${asked.join(", ")}`);
          assert.ok((await video.evaluate((v) => v.webkitAudioDecodedByteCount)) > 0, "no sound decoded");
        }
        const offer = page.getByTestId("convert-offer");
        await offer.getByText("a click on the seek bar moves only within what has arrived so far", { exact: false }).waitFor();
        if (kind === "mp4-ac3") {
          // A click past what has arrived says so, and playing goes on where it was.
          const bar = await page.getByTestId("seekbar").boundingBox();
          const arrived = await page.getByTestId("seek-arrived").evaluate((el) => el.getBoundingClientRect().width);
          assert.ok(arrived < bar.width * 0.9, `the live conversion had arrived at ${Math.round((100 * arrived) / bar.width)} % already`);
          await page.mouse.click(bar.x + bar.width * 0.97, bar.y + bar.height / 2);
          await page.getByTestId("seek-note").getByText(/^Not converted that far yet: the live conversion has reached \d+:\d\d\. Convert the file to MP4 to seek anywhere\.$/).waitFor();
          assert.ok((await video.evaluate((v) => v.currentTime)) < 0.5 * (before.duration_seconds ?? 40), "the video jumped");
          assert.ok(!(await video.evaluate((v) => v.paused)), "the video stopped playing");
          await stateShots(page, "player-seek-not-arrived");
        } else if (kind === "mkv") {
          await stateShots(page, "player-live-conversion");
        } else if (kind === "mp4-hevc") {
          // The notice comes only after the file as it is showed no picture.
          await offer.getByRole("button", { name: "Convert to MP4" }).waitFor();
          await stateShots(page, "player-hevc-live-conversion");
        }

        await offer.getByRole("button", { name: "Convert to MP4" }).click();
        await page.waitForFunction(() => window.sawConverting);
        const progress = page.getByTestId("convert-progress");
        if (kind === "mkv" && (await progress.isVisible())) await stateShots(page, "player-converting");
        await page.waitForFunction(() => document.querySelector("[data-testid=video]")?.dataset.source === "direct", null, { timeout: 180000 });
        await page.waitForFunction(() => {
          const v = document.querySelector("[data-testid=video]");
          return v && v.readyState >= 2;
        });
        // The new file, not the old one from the browser's cache.
        assert.match(await video.getAttribute("src"), /\/stream\?v=\d+$/);
        const stored = (await srv.api("GET", `/api/media/${film.id}`)).json;
        assert.match(stored.path, /\.mp4$/);
        assert.equal(stored.codec_audio, "aac");
        assert.equal(stored.codec_video, "h264");
        if (kind.startsWith("mp4-")) assert.equal(stored.path, before.path, "the MP4 was converted under another name");
        else assert.notEqual(stored.path, before.path);
        // The player shows the new file's picture as it is, and no word of a conversion.
        if (picture) await page.waitForFunction(() => document.querySelector("[data-testid=video]").videoWidth > 0);
        if (picture) assert.ok((await drawnPixels(page)) > 1000, "the converted file shows no picture");
        assert.equal(await page.getByText(first).count(), 0, "the page still says the file is converted while it plays");
        // A seek on the bar lands where it was asked, not at 0:00.
        const bar = await page.getByTestId("seekbar").boundingBox();
        await page.mouse.click(bar.x + bar.width * 0.75, bar.y + bar.height / 2);
        await page.waitForFunction(() => {
          const v = document.querySelector("[data-testid=video]");
          return v.currentTime > 0.7 * v.duration && v.readyState >= 2;
        });
        await page.waitForFunction(() => document.querySelector("[data-testid=video]").webkitAudioDecodedByteCount > 0);
        const time = await shownTime(page);
        assert.ok(time.at >= 0.7 * time.length && time.length > 0, `the player shows ${time.at} s of ${time.length} s after the seek`);
        assert.equal(await page.getByTestId("convert-offer").count(), 0);
        assert.equal(await page.getByTestId("convert-progress").count(), 0);
        // The page asks for the item no more once the conversion has ended.
        const readsAtEnd = itemReads.length;
        await page.waitForTimeout(5000);
        assert.equal(itemReads.length, readsAtEnd, `the page read the item ${itemReads.length - readsAtEnd} more times after the conversion`);
        await stateShots(page, `player-converted-${kind}`);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }

  test("a photo opens in a full-size view that zooms, pans, steps with the arrow keys and closes with Escape", async () => {
    await collection();
    const large = named("Lake Large");
    const { page, problems, close } = await openApp("/?sort=original_name&order=asc&q=Lake", srv);
    try {
      await page.locator(`[data-testid=media-card][data-id="${large.id}"]`).click();
      await page.getByRole("heading", { level: 1, name: "Lake Large" }).waitFor();
      await page.getByRole("button", { name: "Open in image viewer" }).waitFor();
      await page.getByTestId("photo").click();
      const viewer = page.getByRole("dialog", { name: "Photo viewer" });
      await viewer.waitFor();
      // The view holds the keyboard: Tab goes round its own buttons.
      const inViewer = () => page.evaluate(() => !!document.activeElement?.closest("[data-testid=photo-viewer]"));
      assert.equal(await inViewer(), true, "the view did not take the focus");
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press(i < 9 ? "Tab" : "Shift+Tab");
        assert.equal(await inViewer(), true, `Tab ${i + 1} left the photo viewer`);
      }
      const photo = viewer.getByTestId("viewer-photo");
      const shown = async () => {
        await page.waitForFunction(() => document.querySelector("[data-testid=viewer-photo]")?.style.visibility !== "hidden");
        return photo.boundingBox();
      };
      // The whole photo fits the window at first.
      const room = await page.evaluate(() => {
        const r = document.querySelector(".viewer-room").getBoundingClientRect();
        return { width: r.width, height: r.height };
      });
      const fitted = await shown();
      const fit = Math.min(room.width / 2400, room.height / 1600);
      assert.ok(Math.abs(fitted.width - 2400 * fit) < 2 && Math.abs(fitted.height - 1600 * fit) < 2, `fitted at ${fitted.width}x${fitted.height}`);
      await stateShots(page, "photo-viewer");
      await viewer.getByRole("button", { name: "Zoom in" }).click();
      await page.waitForFunction((w) => document.querySelector("[data-testid=viewer-photo]").getBoundingClientRect().width > w + 1, fitted.width);
      assert.ok(Math.abs((await photo.boundingBox()).width - 2400 * fit * 1.25) < 2);
      await viewer.getByRole("button", { name: "100 %" }).click();
      await viewer.getByTestId("viewer-zoom").getByText("100 %").waitFor();
      const actual = await photo.boundingBox();
      assert.ok(Math.abs(actual.width - 2400) < 1 && Math.abs(actual.height - 1600) < 1);
      // Dragging moves the picture under the pointer.
      const start = { x: room.width / 2, y: room.height / 2 + 100 };
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x - 300, start.y - 120, { steps: 5 });
      await page.mouse.up();
      const moved = await photo.boundingBox();
      assert.ok(Math.abs(moved.x - (actual.x - 300)) < 2 && Math.abs(moved.y - (actual.y - 120)) < 2, `moved from ${actual.x},${actual.y} to ${moved.x},${moved.y}`);
      // A new window size fits the photo anew: each shot, once it has,
      // shows it at 100 %.
      await stateShots(page, "photo-viewer-zoomed", {
        prepare: async () => {
          await page.waitForFunction(() => {
            const r = document.querySelector(".viewer-room").getBoundingClientRect();
            const width = document.querySelector("[data-testid=viewer-photo]").getBoundingClientRect().width;
            return Math.abs(width - 2400 * Math.min(r.width / 2400, r.height / 1600)) < 2;
          });
          await viewer.getByRole("button", { name: "100 %" }).click();
          await viewer.getByTestId("viewer-zoom").getByText("100 %").waitFor();
        },
      });

      // The arrow keys step through the list the photo was opened from (by
      // name: the fractal comes before it), the view staying open.
      await page.keyboard.press("ArrowLeft");
      const fractal = named("Lake Fractal");
      await page.waitForURL((u) => u.pathname === `/media/${fractal.id}` && u.search === "?view=full");
      await page.getByRole("heading", { level: 1, name: "Lake Fractal" }).waitFor();
      await viewer.waitFor();
      await page.waitForFunction(() => {
        const img = document.querySelector("[data-testid=viewer-photo]");
        return img?.complete && img.naturalWidth === 800 && img.style.visibility !== "hidden";
      });
      await page.keyboard.press("ArrowRight");
      await page.getByRole("heading", { level: 1, name: "Lake Large" }).waitFor();
      await viewer.waitFor();
      await page.keyboard.press("Escape");
      await viewer.waitFor({ state: "detached" });
      assert.match(page.url(), new RegExp(`/media/${large.id}$`));
      await page.getByRole("heading", { level: 1, name: "Lake Large" }).waitFor();
      // The focus is back on the photo the view was opened from.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("title")), "Open the full-size view");
      // Opened from the keyboard, it closes to the same place.
      await page.keyboard.press("Enter");
      await viewer.waitFor();
      await page.keyboard.press("Escape");
      await viewer.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("title")), "Open the full-size view");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  // A rendering that breaks fails these tests: no format is left out quietly.
  for (const [name, ext, width, height] of [
    ["Scan Page", "TIFF", 1200, 800],
    ["Holiday Snap", "HEIC", 900, 600],
  ]) {
    test(`a ${ext} photo shows through the server's JPEG rendering`, async () => {
      await collection();
      const scan = named(name);
      const rendered = await fetch(`${srv.base}/api/media/${scan.id}/stream?transcode=1`);
      const type = rendered.headers.get("content-type") ?? "";
      await rendered.body?.cancel();
      assert.equal(rendered.status, 200, `the server's rendering of the ${ext} photo answers ${rendered.status}`);
      assert.match(type, /^image\/jpeg/, `the server's rendering of the ${ext} photo is ${type}`);
      const { page, problems, close } = await openApp(`/media/${scan.id}`, srv);
      try {
        const photo = page.getByTestId("photo");
        await page.waitForFunction(() => {
          const img = document.querySelector("[data-testid=photo]");
          return img?.complete && img.naturalWidth > 0;
        });
        assert.match(await photo.getAttribute("src"), /\/stream\?transcode=1$/);
        assert.deepEqual(await photo.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [width, height]);
        await page.getByTestId("photo").click();
        await page.getByRole("dialog", { name: "Photo viewer" }).getByTestId("viewer-photo").waitFor();
        await stateShots(page, `photo-viewer-${ext.toLowerCase()}`);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }

  test("a video card plays its preview clip when the pointer rests on it, and the seek bar shows the trickplay picture under the pointer", async () => {
    await collection();
    const walk = named("Harbour Walk");
    const { page, problems, close } = await openApp("/", srv);
    try {
      const card = page.locator(`[data-testid=media-card][data-id="${walk.id}"] .card-image`);
      await card.waitFor();
      const box = await card.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const clip = page.locator(`[data-testid=media-card][data-id="${walk.id}"] [data-testid=card-preview]`);
      await page.waitForFunction(
        (id) => {
          const v = document.querySelector(`[data-testid=media-card][data-id="${id}"] [data-testid=card-preview]`);
          return v && v.dataset.state === "playing" && v.currentTime > 0.5;
        },
        walk.id,
        { timeout: 60000 },
      );
      assert.match(await clip.getAttribute("src"), new RegExp(`/api/media/${walk.id}/preview-clip$`));
      const shown = await clip.boundingBox();
      assert.ok(Math.abs(shown.width - box.width) < 2 && Math.abs(shown.height - box.height) < 2, `the clip shows at ${shown.width}x${shown.height}`);
      assert.equal(await clip.evaluate((v) => getComputedStyle(v).opacity), "1");
      // At a desktop's width the pointer rests on the card again; a phone has none.
      await stateShots(page, "card-preview", {
        prepare: async (width) => {
          await page.mouse.move(2, 2);
          if (width < 600) return;
          const now = await card.boundingBox();
          await page.mouse.move(now.x + now.width / 2, now.y + now.height / 2);
          await clip.waitFor();
          await page.waitForFunction((el) => el.dataset.state === "playing" && el.currentTime > 0.3, await clip.elementHandle());
        },
      });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      // Moving away ends it.
      await page.mouse.move(2, 2);
      await clip.waitFor({ state: "detached" });

      // An item page opened on its own (no listing seen before) still knows its sheet.
      await page.goto(new URL(`/media/${walk.id}`, srv.accessUrl).toString());
      const bar = page.getByTestId("seekbar");
      await bar.waitFor();
      const seek = await bar.boundingBox();
      await page.mouse.move(seek.x + seek.width * 0.5, seek.y + seek.height / 2);
      const thumb = page.getByTestId("seek-preview");
      await thumb.waitFor();
      assert.match(await thumb.evaluate((el) => el.style.backgroundImage), new RegExp(`/trickplay/${walk.id}\\.jpg`));
      const tile = await thumb.boundingBox();
      assert.ok(tile.width >= 150 && tile.height >= 80, `the picture is ${tile.width}x${tile.height}`);
      const first = await thumb.evaluate((el) => el.style.backgroundPosition);
      await page.mouse.move(seek.x + seek.width * 0.05, seek.y + seek.height / 2);
      await page.waitForFunction((before) => document.querySelector("[data-testid=seek-preview]")?.style.backgroundPosition !== before, first).catch(async (err) => {
        console.log("# trickplay index:", await (await fetch(`${srv.base}/api/media/${walk.id}/trickplay`)).text());
        console.log("# positions:", first, await thumb.evaluate((el) => el.style.backgroundPosition), JSON.stringify(seek));
        throw err;
      });
      await stateShots(page, "seek-trickplay", { prepare: async () => {
        const now = await bar.boundingBox();
        await page.mouse.move(now.x + now.width * 0.5, now.y + now.height / 2);
      } });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
}
