// Browser tests of what the server offers and the pages reach, of the task
// strip, of the words that say what an action does, and of the pages'
// accessibility and their fit on a phone. Registered by run.mjs, whose
// server, browser and helpers they share.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, existsSync, mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, isAbsolute, join } from "node:path";
import { Server } from "./server.mjs";
import { colourfulPixels, decodePng } from "./png.mjs";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SHOTS = process.env.MAVLET_SCREENSHOTS || join(tmpdir(), "mavlet-webui-screenshots");
const AXE_FIGURES = join(SHOTS, "axe-figures.txt");
const PHONE_MAX = 700; // the width up to which the phone rules hold
const TOUCH_PX = 40;

// The rendered boxes smaller than a finger among the visible buttons, tick
// boxes and fields to type in; a tick box touches with its label.
function smallTouchTargets(min) {
  const small = [];
  const fields = 'input:not([type="checkbox"]):not([type="radio"]):not([type="hidden"]):not([type="range"]):not([type="file"]), textarea';
  for (const el of document.querySelectorAll(`button, select, input[type="checkbox"], input[type="radio"], [role="checkbox"], ${fields}`)) {
    if (!el.checkVisibility({ opacityProperty: false, visibilityProperty: true })) continue;
    // A tick box touches with its label; a field to type in is its own target.
    const target = el.matches('input[type="checkbox"], input[type="radio"]') ? el.closest("label") ?? el : el;
    const box = target.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    if (box.width < min - 0.5 || box.height < min - 0.5) {
      const name = el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.outerHTML.slice(0, 60);
      small.push(`${el.tagName.toLowerCase()} "${name}" ${Math.round(box.width)}x${Math.round(box.height)}`);
    }
  }
  return small;
}

// One state of a page as a user meets it: axe-core's findings by impact
// (printed, and kept beside the screenshots), one h1, and on a phone every
// button and tick box large enough to touch.
export async function axeFigures(page, name, width) {
  await page.evaluate(AXE_SOURCE);
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const counts = { critical: 0, serious: 0, moderate: 0, minor: 0 };
  const grave = [];
  for (const v of results.violations) {
    counts[v.impact] = (counts[v.impact] ?? 0) + v.nodes.length;
    if (v.impact === "critical" || v.impact === "serious")
      grave.push(`${v.impact} ${v.id} (${v.help}): ${v.nodes.slice(0, 3).map((n) => n.html).join(" | ")}`);
  }
  const rules = results.violations.map((v) => `${v.id}×${v.nodes.length}`).join(", ");
  const line = `${name} @${width}: critical ${counts.critical}, serious ${counts.serious}, moderate ${counts.moderate}, minor ${counts.minor}${rules ? ` (${rules})` : ""}`;
  console.log(`# axe ${line}`);
  mkdirSync(SHOTS, { recursive: true });
  appendFileSync(AXE_FIGURES, `${line}\n`);
  assert.deepEqual(grave, [], `${name} at ${width} px`);
  // Landmarks a screen reader lists by name, and columns it reads by their
  // heads: no two alike, none without words.
  const unnamed = results.violations
    .filter((v) => v.id === "landmark-unique" || v.id === "empty-table-header")
    .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.html).join(" | ")}`);
  assert.deepEqual(unnamed, [], `${name} at ${width} px`);
  const h1 = await page.evaluate(() => document.querySelectorAll("h1").length);
  assert.equal(h1, 1, `${name} at ${width} px has ${h1} h1 headings`);
  if (width <= PHONE_MAX) assert.deepEqual(await page.evaluate(smallTouchTargets, TOUCH_PX), [], `${name} at ${width} px`);
}

function databaseOf(srv) {
  return join(srv.appDir, "data", "mavlet.db");
}

function sql(srv, statement) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", databaseOf(srv), statement], { encoding: "utf8" }).trim();
}

function fileOf(srv, stored) {
  return isAbsolute(stored) ? stored : join(srv.mediaDir, stored);
}

function modified(file) {
  return existsSync(file) ? statSync(file).mtimeMs : 0;
}

// Ticks the cards of these items in the grid.
async function selectCards(page, ids) {
  for (const id of ids) {
    const card = page.locator(`[data-testid=media-card][data-id="${id}"]`);
    await card.hover();
    await card.locator("[data-role=card-check]").click();
  }
  await page.getByTestId("selection-count").getByText(`${ids.length} items selected`).waitFor();
}

// A task list as the server would answer it, for the header's strip.
function taskList(labels, status = "running") {
  const started = new Date().toISOString();
  return labels.map((label, i) => ({
    id: `task_${i}`,
    type: "test",
    label,
    current: i + 1,
    total: 10,
    status,
    started_at: started,
  }));
}

export function registerUiReach(shared) {
  const { server, openApp, stateShots, byName, mediaSkip } = shared;
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(AXE_FIGURES, "");
  const skipped = (t) => (mediaSkip() ? (t.skip(mediaSkip()), true) : false);

  test("a group is filled from the selection bar, opened, put in order and joined from an item's page", async (t) => {
    if (skipped(t)) return;
    const { page, problems, close } = await openApp("/studios");
    try {
      await page.getByRole("heading", { level: 1, name: "Studios and groups" }).waitFor();
      await page.getByLabel("New group", { exact: true }).fill("Road trip");
      await page.getByLabel("Kind of the new group").selectOption("playlist");
      await page.getByRole("button", { name: "Create" }).last().click();
      await page.getByRole("link", { name: "Road trip" }).waitFor();
      const group = (await server.api("GET", "/api/groups")).json.find((g) => g.name === "Road trip");
      assert.equal(group.group_type, "playlist");

      const picked = [];
      for (const part of ["Sunset", "Garden", "Mountain Hike"]) picked.push((await server.api("GET", `/api/media/${byName(part).id}`)).json);
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Library" }).click();
      await page.getByTestId("media-card").first().waitFor();
      await selectCards(page, picked.map((m) => m.id));
      const bar = page.getByRole("toolbar", { name: "Selection" });
      const groupWrites = [];
      page.on("request", (r) => /\/api\/groups\/\d+\/members/.test(new URL(r.url()).pathname) && r.method() !== "GET" && groupWrites.push(r.postDataJSON()));
      await bar.getByLabel("Group for the selection").selectOption({ label: "Road trip" });
      await bar.getByRole("button", { name: "Add to group" }).click();
      await page.getByTestId("bulk-result").getByText('Added 3 items to "Road trip".').waitFor();
      // One request for the whole selection.
      assert.deepEqual(groupWrites, [{ media_ids: picked.map((m) => m.id) }]);
      await stateShots(page, "group-filled-from-selection");

      // The link opens the group with its members in the order they were chosen.
      await bar.getByRole("link", { name: "Open “Road trip”" }).click();
      await page.waitForURL(new RegExp(`/groups/${group.id}$`));
      await page.getByRole("heading", { level: 1, name: "Road trip" }).waitFor();
      await page.getByTestId("group-facts").getByText("playlist · 3 members").waitFor();
      const titles = () => page.getByTestId("group-member").locator(".group-member-title").allInnerTexts();
      await page.getByTestId("group-member").nth(2).waitFor();
      assert.deepEqual(await titles(), picked.map((m) => m.display_title));
      await page.getByRole("button", { name: `Move ${picked[2].display_title} up` }).click();
      const reordered = [picked[0], picked[2], picked[1]].map((m) => m.display_title);
      await page.waitForFunction(
        (want) => [...document.querySelectorAll("[data-testid=group-member] .group-member-title")].map((e) => e.textContent).join("|") === want.join("|"),
        reordered,
      );
      const stored = (await server.api("GET", `/api/groups/${group.id}/members`)).json.map((m) => m.display_title);
      assert.deepEqual(stored, reordered);
      await stateShots(page, "group-page");

      // A member's link leads to its page, which names the group and its
      // place, read in one request whatever the number of groups.
      const groupReads = [];
      page.on("request", (r) => {
        const path = new URL(r.url()).pathname;
        if (/^\/api\/groups\/\d+\/members$/.test(path) || /^\/api\/media\/\d+\/groups$/.test(path)) groupReads.push(path);
      });
      for (let i = 0; i < 5; i++) await server.api("POST", "/api/groups", { name: `Spare group ${i}` });
      const spare = (await server.api("GET", "/api/groups")).json.filter((g) => g.name.startsWith("Spare group"));
      for (const g of spare) assert.equal((await server.api("POST", `/api/groups/${g.id}/members`, { media_ids: [picked[0].id] })).status, 200);
      await page.getByRole("link", { name: picked[2].display_title, exact: true }).click();
      await page.waitForURL(new RegExp(`/media/${picked[2].id}$`));
      const groups = page.getByTestId("item-groups");
      await groups.getByRole("link", { name: "Road trip" }).waitFor();
      await groups.getByText("2 of 3").waitFor();
      assert.deepEqual(groupReads, [`/api/media/${picked[2].id}/groups`]);
      for (const g of spare) await server.api("DELETE", `/api/groups/${g.id}`);
      assert.equal(await groups.getByRole("link", { name: "Road trip" }).getAttribute("href"), `/groups/${group.id}`);

      // Another item joins the group from its own page, at the end.
      const other = byName("Old Camcorder");
      await page.goto(new URL(`/media/${other.id}`, server.base).toString());
      await page.getByTestId("item-groups").getByText("In no group.").waitFor();
      await page.getByLabel("Group to add this item to").selectOption({ label: "Road trip" });
      await page.getByTestId("item-groups").getByRole("button", { name: "Add to group" }).click();
      await page.getByTestId("item-groups").getByText("4 of 4").waitFor();
      await stateShots(page, "item-groups");
      assert.deepEqual((await server.api("GET", `/api/groups/${group.id}/members`)).json.map((m) => m.media_id).slice(-1), [other.id]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("the selection bar marks items organised and writes their notes, and fits a quarter of a phone's screen", async (t) => {
    if (skipped(t)) return;
    const picked = [byName("Tall Tower"), byName("Party Fractal")].map((m) => m.id);
    const { page, problems, close } = await openApp("/");
    try {
      await page.getByTestId("media-card").first().waitFor();
      await selectCards(page, picked);
      const bar = page.getByRole("toolbar", { name: "Selection" });
      await bar.getByRole("button", { name: "Organised", exact: true }).click();
      await page.getByTestId("bulk-result").getByText("Organised set on 2 items.").waitFor();
      for (const id of picked) assert.equal((await server.api("GET", `/api/media/${id}`)).json.organized, true);
      await bar.getByLabel("Notes for the selection").fill("Checked by hand");
      await bar.getByRole("button", { name: "Set notes" }).click();
      await page.getByTestId("bulk-result").getByText("Notes: 2 items updated.").waitFor();
      const details = (await server.api("POST", "/api/bulk/details", { media_ids: picked })).json;
      assert.deepEqual(details.map((d) => d.notes), ["Checked by hand", "Checked by hand"]);
      // Each item's page shows them in its notes field.
      const item = await openApp(`/media/${picked[0]}`);
      try {
        const notes = item.page.getByTestId("item-notes");
        await item.page.waitForFunction(() => document.querySelector("[data-testid=item-notes]")?.value === "Checked by hand");
        await notes.scrollIntoViewIfNeeded();
        await stateShots(item.page, "item-notes-from-selection");
        assert.deepEqual(item.problems, []);
      } finally {
        await item.close();
      }
      // Both can be undone from the header, the notes first.
      await page.getByRole("button", { name: /^Undo notes of 2 items/ }).click();
      await page.getByTestId("undo-status").getByText(/Undone: notes of 2 items/).waitFor();
      assert.deepEqual((await server.api("POST", "/api/bulk/details", { media_ids: picked })).json.map((d) => d.notes ?? ""), ["", ""]);

      await stateShots(page, "selection-bar", {
        prepare: async (width) => {
          if (width > PHONE_MAX) return;
          const box = await bar.boundingBox();
          const screen = page.viewportSize().height;
          assert.ok(box.height <= screen / 4 + 0.5, `the selection bar is ${box.height} px of a ${screen} px screen`);
          // Every control of the bar is reached by scrolling the bar itself.
          const last = bar.getByRole("button", { name: "Trash" });
          await last.scrollIntoViewIfNeeded();
          assert.ok(await last.isVisible());
        },
      });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("an item's page remakes its thumbnail, preview clip and trickplay sheet, and shows how far each is", async (t) => {
    if (skipped(t)) return;
    const item = byName("Sunset");
    const data = join(server.appDir, "data");
    const files = { Thumbnail: join(data, "thumbs", `${item.id}.jpg`), "Preview clip": join(data, "previews", `${item.id}.mp4`), "Trickplay sheet": join(data, "trickplay", `${item.id}.jpg`) };
    const { page, problems, close } = await openApp(`/media/${item.id}`);
    try {
      const section = page.getByTestId("item-remake");
      await section.getByRole("heading", { name: "Thumbnail, preview and trickplay" }).waitFor();
      for (const [what, file] of Object.entries(files)) {
        const before = modified(file);
        await section.getByRole("button", { name: `Remake ${what.toLowerCase()}` }).click();
        await section.getByRole("status").filter({ hasText: `${what}: Done: 1 of 1.` }).waitFor({ timeout: 120000 });
        assert.ok(modified(file) > before, `${file} was not made anew`);
      }
      // The new thumbnail is shown.
      await page.waitForFunction(() => {
        const img = document.querySelector("[data-testid=item-thumbnail]");
        return img && /\?v=\d+$/.test(img.getAttribute("src")) && img.complete && img.naturalWidth > 0;
      });
      await stateShots(page, "item-remade");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("a remake of a thumbnail whose source cannot be read ends on the item's page with the server's reason, the old thumbnail still shown", async (t) => {
    if (skipped(t)) return;
    const item = (await server.api("GET", `/api/media/${byName("Tall Tower small").id}`)).json;
    assert.ok(item.thumb_path, "the photo has no thumbnail to keep");
    const source = fileOf(server, item.path);
    const original = readFileSync(source);
    const { mtime } = statSync(source);
    const thumb = join(server.appDir, "data", "thumbs", item.thumb_path);
    const oldThumb = readFileSync(thumb);
    const { page, problems, close } = await openApp(`/media/${item.id}`);
    try {
      const section = page.getByTestId("item-remake");
      const image = section.getByTestId("item-thumbnail");
      await page.waitForFunction(() => document.querySelector("[data-testid=item-thumbnail]")?.naturalWidth > 0);
      const drawnBefore = colourfulPixels(decodePng(await image.screenshot()));
      assert.ok(drawnBefore > 100, "the thumbnail shows no picture");
      // The file turns to noise of its length and time, which no scan notices.
      writeFileSync(source, randomBytes(original.length));
      utimesSync(source, mtime, mtime);

      const button = section.getByRole("button", { name: "Remake thumbnail" });
      await button.click();
      const line = section.getByTestId("remake-progress");
      await section.locator('[data-testid=remake-progress]:not([data-state="waiting"]):not([data-state="running"])').waitFor({ timeout: 120000 });
      assert.equal(await line.getAttribute("data-state"), "failed", `the remake ended as "${await line.innerText()}"`);
      const run = (await server.api("GET", "/api/tasks/progress")).json.find((task) => task.id === "regen_thumbs");
      assert.equal(run?.status, "error");
      assert.equal(run.message, "1 of 1 not made: 1 source could not be read");
      assert.equal(await line.innerText(), `Thumbnail: ${run.message}.`);
      assert.match(await line.getAttribute("class"), /inline-error/);
      assert.equal(await section.getByText(/Done/).count(), 0);
      // Every button of the section can be used again.
      for (const each of await section.getByRole("button").all()) assert.equal(await each.isEnabled(), true, `${await each.innerText()} stays disabled`);
      // The old thumbnail stays, on disk and on the page, read anew.
      assert.deepEqual(readFileSync(thumb), oldThumb, "the old thumbnail was replaced");
      assert.equal((await server.api("GET", `/api/media/${item.id}`)).json.thumb_path, item.thumb_path);
      await page.waitForFunction(() => {
        const img = document.querySelector("[data-testid=item-thumbnail]");
        return img && /\?v=\d+$/.test(img.getAttribute("src")) && img.complete && img.naturalWidth > 0;
      });
      const shown = await page.evaluate(async () => {
        const reply = await fetch(document.querySelector("[data-testid=item-thumbnail]").src);
        return [...new Uint8Array(await reply.arrayBuffer())];
      });
      assert.deepEqual(Buffer.from(shown), oldThumb, "the page shows another picture than the old thumbnail");
      const drawnAfter = colourfulPixels(decodePng(await image.screenshot()));
      assert.ok(Math.abs(drawnAfter - drawnBefore) <= drawnBefore * 0.02, `${drawnAfter} coloured pixels of the thumbnail now, ${drawnBefore} before`);
      await stateShots(page, "remake-failed");
      assert.deepEqual(problems, []);
    } finally {
      await close();
      writeFileSync(source, original);
      utimesSync(source, mtime, mtime);
    }
  });

  test("a remake whose run the server no longer lists ends on the item's page within seconds, saying what the page knows", async (t) => {
    if (skipped(t)) return;
    const item = byName("Sunset");
    const { page, problems, close } = await openApp(`/media/${item.id}`);
    try {
      const section = page.getByTestId("item-remake");
      const button = section.getByRole("button", { name: "Remake thumbnail" });
      await button.waitFor();
      // The task list as the page gets it: never the run, as after a restart
      // of the server or a later run in its place; or the run seen going
      // and then no more, as after a hidden tab.
      let listed = () => [];
      await page.route("**/api/tasks/progress", (route) => route.fulfill({ json: listed() }));
      const line = (text) => section.getByRole("status").filter({ hasText: text });
      const ended = async (text, shot) => {
        // A few looks at the task list, not a reload.
        await line(text).waitFor({ timeout: 15000 });
        assert.equal(await button.isEnabled(), true, "the remake button stays disabled");
        assert.equal(await line(/Waiting for its turn/).count(), 0);
        await stateShots(page, shot);
      };

      await button.click();
      await line("Thumbnail: Waiting for its turn…").waitFor();
      await ended("Thumbnail: The server does not list this run (it may have restarted, or the run ended unseen); what it made shows once the page is read again.", "remake-unlisted");

      const run = { id: "regen_thumbs", type: "thumbnails", label: "Regenerating Thumbnails", current: 3, total: 7, status: "running", started_at: new Date().toISOString() };
      listed = () => [run];
      await button.click();
      await line("Thumbnail: Working: 3 of 7…").waitFor();
      listed = () => [];
      await ended("Thumbnail: Ended while this page was not looking, after 3 of 7 when last seen; the server no longer lists it.", "remake-ended-unseen");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("Maintenance makes the missing thumbnails and remakes all preview clips after a confirmation, with progress", async (t) => {
    if (skipped(t)) return;
    const item = byName("Party Fractal");
    sql(server, `UPDATE media SET thumb_path = NULL WHERE id = ${item.id}`);
    const { page, problems, close } = await openApp("/maintenance");
    try {
      const thumbs = page.getByTestId("remake-thumbs");
      await thumbs.getByRole("button", { name: "Make the missing thumbnails" }).click();
      await thumbs.getByRole("status").filter({ hasText: /^Thumbnails: Done/ }).waitFor({ timeout: 120000 });
      assert.ok((await server.api("GET", `/api/media/${item.id}`)).json.thumb_path, "the missing thumbnail was not made");

      const previews = page.getByTestId("remake-previews");
      await previews.getByRole("button", { name: "Remake all preview clips…" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Remake all preview clips?" });
      await dialog.getByText(/missing clips and clips older than their video are made again/).waitFor();
      await stateShots(page, "remake-all-confirm");
      await dialog.getByRole("button", { name: "Remake all preview clips" }).click();
      await previews.getByRole("status").filter({ hasText: /^Preview clips: Done: \d+ of \d+\.$/ }).waitFor({ timeout: 120000 });
      await stateShots(page, "remake-done");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("Tools gives the whole library its original names back and its codes again, each after a confirmation naming the count", async (t) => {
    if (skipped(t)) return;
    const { page, problems, close } = await openApp("/tools");
    try {
      const total = (await server.api("GET", "/api/media?limit=1")).json.total_count;
      const section = page.locator("#original-names");
      await section.getByRole("button", { name: "Restore all original names…" }).click();
      const restore = page.getByRole("alertdialog", { name: `Give all ${total} items their original names back?` });
      await restore.waitFor();
      await stateShots(page, "restore-names-confirm");
      await restore.getByRole("button", { name: `Restore ${total} names` }).click();
      await section.getByTestId("rename-outcome").getByText(`${total} files carry their original names.`).waitFor({ timeout: 60000 });
      const listed = (await server.api("GET", "/api/media?limit=0")).json.items;
      for (const m of listed) {
        const onDisk = basename(m.path);
        assert.equal(onDisk.slice(0, onDisk.lastIndexOf(".")), m.original_name);
        assert.ok(existsSync(fileOf(server, m.path)), `${m.path} is not on disk`);
      }

      await section.getByRole("button", { name: "Rename all to their codes…" }).click();
      const codes = page.getByRole("alertdialog", { name: `Rename all ${total} files to their codes?` });
      await codes.getByRole("button", { name: `Rename ${total} files` }).click();
      await section.getByTestId("rename-outcome").getByText(`${total} files renamed to their codes, 0 already named by their code.`).waitFor({ timeout: 60000 });
      for (const m of (await server.api("GET", "/api/media?limit=0")).json.items) assert.match(basename(m.path), new RegExp(`^${m.chiffre}\\.`));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("emptying the trash says that the files are overwritten and removed for good, with the choice to keep them beside it", async (t) => {
    if (skipped(t)) return;
    const item = byName("Tall Tower small");
    const file = fileOf(server, (await server.api("GET", `/api/media/${item.id}`)).json.path);
    assert.equal((await server.api("POST", `/api/media/${item.id}/trash`)).status, 200);
    const { page, problems, close } = await openApp("/trash");
    try {
      await page.getByTestId("trash-item").first().waitFor();
      const count = await page.getByTestId("trash-item").count();
      await page.getByRole("button", { name: "Empty the trash…" }).click();
      const dialog = page.getByRole("alertdialog", { name: `Empty the trash: delete ${count} item${count === 1 ? "" : "s"} for good?` });
      await dialog.getByTestId("empty-consequence").getByText("Their files are overwritten and removed from the disk. This cannot be undone.").waitFor();
      const keep = dialog.getByLabel(/Keep the files on disk when deleting/);
      assert.equal(await keep.isChecked(), false);
      await stateShots(page, "empty-trash-confirm");
      // Cancel leaves the trash as it was.
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal((await server.api("GET", "/api/trash")).json.length, count);
      // Keeping the files says so, and keeps them.
      await page.getByRole("button", { name: "Empty the trash…" }).click();
      await keep.check();
      await dialog.getByTestId("empty-consequence").getByText(/their files stay on disk/).waitFor();
      await stateShots(page, "empty-trash-keep-files");
      await dialog.getByRole("button", { name: /^Delete \d+ items? for good$/ }).click();
      await page.getByText("The trash is empty.").waitFor();
      assert.ok(existsSync(file), `${file} was removed although the files were to be kept`);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("a Words search that finds nothing offers the same search as Fuzzy in one click", async (t) => {
    if (skipped(t)) return;
    const { page, problems, close } = await openApp("/?q=mntnhk");
    try {
      await page.getByText("No media match this view.").waitFor();
      const offer = page.getByTestId("fuzzy-offer");
      await stateShots(page, "fuzzy-offer");
      await offer.getByRole("button", { name: "Search “mntnhk” as Fuzzy" }).click();
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=media-card]").length === 1);
      assert.match(await page.getByTestId("media-card").first().getAttribute("title"), /Mountain Hike/);
      assert.equal(await page.getByLabel("Search mode").inputValue(), "fuzzy");
      assert.match(page.url(), /[?&]mode=fuzzy/);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("the AI pages say at the top which peer is missing before a job is started", async (t) => {
    if (skipped(t)) return;
    const { page, problems, close } = await openApp("/ai-jobs");
    try {
      // The Ollama stand-in answers; no inference server and no whisper.cpp run in these tests.
      const cases = [
        ["/ai-jobs", "AI jobs", ["inference_server", "whisper"], "Not running here: the AI inference server and whisper.cpp."],
        ["/analysis", "Image analysis", ["inference_server"], "Not running here: the AI inference server."],
      ];
      for (const [path, heading, peers, headline] of cases) {
        await page.goto(new URL(path, server.base).toString());
        await page.getByRole("heading", { level: 1, name: heading }).waitFor();
        const notice = page.getByTestId("peer-notice");
        await notice.getByText(headline).waitFor();
        assert.deepEqual(await notice.getByTestId("missing-peer").evaluateAll((els) => els.map((e) => e.dataset.peer)), peers);
        // It stands at the top: right below the page's heading.
        assert.equal(await page.evaluate(() => document.querySelector("h1").nextElementSibling?.dataset.testid), "peer-notice");
        await stateShots(page, `peers-${path.slice(1)}`);
      }
      // The Faces page needs Ollama only, which answers: no notice.
      const asked = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/ai/peers");
      await page.goto(new URL("/faces", server.base).toString());
      await page.getByRole("heading", { level: 1, name: "Faces" }).waitFor();
      assert.equal((await (await asked).json()).ollama, true);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await page.getByTestId("peer-notice").count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("after a backup made on the Maintenance page, the health report shows it as the last backup", async (t) => {
    if (skipped(t)) return;
    const { page, problems, close } = await openApp("/maintenance");
    try {
      const root = page.getByTestId("health-light").filter({ hasText: "Media folder" });
      await root.getByText(server.mediaDir, { exact: false }).waitFor({ timeout: 120000 });
      const make = page.getByRole("button", { name: "Make a backup now" });
      // One backup a minute: a backup of this minute waits for the next.
      await page.waitForFunction(() => {
        const b = [...document.querySelectorAll("button")].find((x) => x.textContent.includes("Make a backup now"));
        return b && !b.disabled;
      }, null, { timeout: 70000 });
      const report = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/health" && r.request().method() === "GET");
      const made = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/backups" && r.request().method() === "POST");
      await make.click();
      const backup = await (await made).json();
      const health = await (await (await report).json());
      const last = health.find((h) => h.name === "Last backup");
      const line = page.getByTestId("health-light").filter({ hasText: "Last backup" });
      await line.getByText(`${last.path} · ${last.message}`).waitFor();
      console.log(`# health after the backup ${basename(backup.path)}: the report names ${last.path}`);
      await stateShots(page, "health-after-backup");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("the task strip never widens the page, folds more than two tasks into a summary that opens a list, and drops ended tasks", async (t) => {
    const labels = [
      "Regenerating Thumbnails of the whole library after the move",
      "Preview Clips",
      "Regenerating Trickplay",
      "A task with a long label that would widen the header",
      "Media scan",
    ];
    let answer = [];
    const { page, problems, close } = await openApp("/tags");
    try {
      await page.route("**/api/tasks/progress", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) }));
      await page.getByRole("heading", { level: 1, name: "Tags" }).waitFor();
      await page.getByRole("banner").getByText("idle").waitFor();
      const sizes = [[1024, 768], [1280, 800], [1440, 900], [390, 844]];
      const idle = [];
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        idle.push((await page.getByRole("banner").boundingBox()).height);
      }
      answer = taskList(labels);
      const summary = page.getByTestId("task-summary");
      await summary.getByText("5 tasks running").waitFor();
      assert.equal(await page.getByRole("banner").getByTestId("task").count(), 0);
      for (const [i, [width, height]] of sizes.entries()) {
        await page.setViewportSize({ width, height });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `with five tasks the page scrolls sideways by ${overflow} px at ${width} px`);
        const header = (await page.getByRole("banner").boundingBox()).height;
        console.log(`# header at ${width} px: ${header} px with five tasks, ${idle[i]} px idle (${Math.round((100 * header) / height)} % of the screen)`);
        // On a wide screen the tasks take no row of their own: the header is
        // as high as when idle; on a phone they take one row below the menu.
        if (width > PHONE_MAX) assert.ok(header <= idle[i] + 2, `the header is ${header} px high with five tasks, ${idle[i]} px idle, at ${width} px`);
        else assert.ok(header <= height * 0.15, `the header takes ${header} px of ${height} at ${width} px`);
      }
      await stateShots(page, "tasks-folded");
      await stateShots(page, "tasks-open", {
        prepare: async () => {
          if ((await summary.getAttribute("aria-expanded")) !== "true") await summary.click();
          const list = page.getByRole("list", { name: "Running tasks" });
          await list.waitFor();
          assert.equal(await list.getByTestId("task").count(), 5);
          for (const label of labels) assert.ok(await list.getByTitle(label, { exact: true }).isVisible(), `${label} is not shown`);
        },
      });
      // Two tasks stand in the strip one by one.
      answer = taskList(labels.slice(0, 2));
      await summary.waitFor({ state: "detached" });
      assert.equal(await page.getByRole("banner").getByTestId("task").count(), 2);
      await stateShots(page, "tasks-two", {
        prepare: async (width) => {
          // Both stand in full view, their labels shortened where room is short.
          for (const box of await page.getByRole("banner").getByTestId("task").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON())))
            assert.ok(box.x >= 0 && box.right <= width && box.width > 60, `a task stands at ${JSON.stringify(box)} at ${width} px`);
        },
      });
      // A task that ended leaves the strip at once, whether done or failed.
      answer = [taskList(labels.slice(0, 1))[0], { ...taskList(labels.slice(1, 2))[0], id: "task_1", status: "done" }];
      await page.waitForFunction(() => document.querySelectorAll("header [data-testid=task]").length === 1);
      answer = taskList(labels.slice(0, 1), "error");
      await page.getByRole("banner").getByText("idle").waitFor();
      await page.getByRole("alert").getByText(`${labels[0]} failed; the server's log holds the reason.`).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("every page: no critical or serious axe finding, one h1, and at 390 px buttons and tick boxes large enough to touch", async (t) => {
    if (skipped(t)) return;
    await server.api("POST", "/api/persons", { name: "Axe Person" });
    const group = (await server.api("GET", "/api/groups")).json[0];
    const pages = [
      ["library", "/"],
      ["item-video", `/media/${byName("Sunset").id}`],
      ["item-photo", `/media/${byName("Garden").id}`],
      ["tags", "/tags"],
      ["persons", "/persons"],
      ["collections", "/collections"],
      ["studios", "/studios"],
      ["group", group ? `/groups/${group.id}` : "/studios"],
      ["statistics", "/stats"],
      ["curation", "/curation"],
      ["tools", "/tools"],
      ["trash", "/trash"],
      ["maintenance", "/maintenance"],
      ["privacy", "/privacy"],
      ["analysis", "/analysis"],
      ["settings", "/settings"],
      ["ai-jobs", "/ai-jobs"],
      ["faces", "/faces"],
      ["saved-filters", "/filters"],
      ["custom-fields", "/custom-fields"],
      ["not-found", "/no-such-page"],
    ];
    const { page, problems, close } = await openApp("/");
    try {
      for (const [name, path] of pages) {
        await page.goto(new URL(path, server.base).toString());
        await page.locator("h1").first().waitFor();
        await page.waitForFunction(() => !document.querySelector("main")?.textContent?.includes("Loading…"));
        await page.setViewportSize({ width: 390, height: 844 });
        const wide = await page.evaluate(() =>
          [...document.querySelectorAll("*")]
            .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5)
            .map((e) => `${e.tagName}.${e.className} ${Math.round(e.getBoundingClientRect().right)}: ${e.textContent.slice(0, 60)}`)
            .slice(-5),
        );
        if (wide.length) console.log(`# wider than a phone on ${name}: ${wide.join(" | ")}`);
        await stateShots(page, `page-${name}`);
      }
      assert.deepEqual(problems.filter((p) => !/Failed to load/.test(p)), []);
    } finally {
      await close();
    }
  });

  test("a new library: the welcome card says in plain words that imported files are renamed to a code and where their names come back", async () => {
    // A tab stays open on the shared server, which ends when its last tab
    // closes, while this test works on a library of its own.
    const keeper = (await openApp("/settings")).page;
    const bare = new Server(server.binary, { media: false, ollama: false });
    await bare.start();
    const { page, problems, close } = await openApp("/", bare);
    try {
      const welcome = page.getByTestId("welcome");
      await welcome.getByRole("heading", { level: 1, name: "Welcome to Mavlet" }).waitFor();
      const notice = welcome.getByTestId("rename-notice");
      await notice.getByText("Mavlet renames the files it imports.").waitFor();
      assert.match(await notice.innerText(), /each file gets a short code as its name/);
      // Not small print: the notice is set as the card's body text.
      const [noticeSize, bodySize, muted] = await notice.evaluate((p) => [
        parseFloat(getComputedStyle(p).fontSize),
        parseFloat(getComputedStyle(document.body).fontSize),
        p.classList.contains("meta"),
      ]);
      assert.equal(noticeSize, bodySize);
      assert.equal(muted, false);
      await stateShots(page, "welcome-rename-notice");
      // Its link leads to where the whole library gets its names back.
      await notice.getByRole("link", { name: "Tools, Original names and codes" }).click();
      await page.waitForURL((url) => url.pathname === "/tools" && url.hash === "#original-names");
      await page.getByRole("button", { name: "Restore all original names…" }).waitFor();

      // Without the Ollama stand-in the Faces page names Ollama at its top.
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Faces" }).click();
      const notice2 = page.getByTestId("peer-notice");
      await notice2.getByText("Not running here: Ollama.").waitFor();
      await stateShots(page, "peers-faces");
      assert.deepEqual(problems, []);
    } finally {
      await close();
      await bare.stop();
      await keeper.close();
    }
  });
}
