// Every signed-in page as a person sees it: no page scrolls sideways on a phone (390 px) or a
// desktop (1400 px) in either theme, the audit table and the system information fit, the
// screenshots of each are written for a person to look at (to VARNEL_E2E_OUT); then a session
// ended in another tab sends the open dashboard to the login page.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  createLocalConnection,
  createWorkflow,
  jsonCall,
  launchBrowser,
  makeDataDir,
  openPage,
  setTheme,
  setUpAdmin,
  shoot,
  sidewaysScroll,
  startServer,
  tearDown,
  waitUntil,
} from "./varnel.mjs";

const user = "admin";
const password = "Secret123";
const widths = [1400, 390];

let dir;
let server;
let browser;
let context;
let page;
const pageErrors = [];
const ids = {};

// The database lies deep below folders with long names, as some installations keep it.
function longDbPath(root) {
  const deep = path.join(root, "installation-data-folder-with-a-long-name", "varnel-handler-configuration-and-history-database");
  mkdirSync(deep, { recursive: true });
  return path.join(deep, "varnel-handler-production-database-file.db");
}

const api = (method, url, body) => jsonCall(page, method, url, body);

before(async () => {
  dir = makeDataDir();
  server = await startServer(dir, { dbPath: longDbPath(dir) });
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, pageErrors));
  await setUpAdmin(page, server.base, user, password);

  // Something on every page: two connections, a disabled pair with a long name that ran once,
  // and a disabled workflow with a node.
  const src = path.join(dir, "src");
  const dst = path.join(dir, "dst");
  mkdirSync(src, { recursive: true });
  mkdirSync(dst, { recursive: true });
  writeFileSync(path.join(src, "a-file-with-a-rather-long-name-for-the-file-list.txt"), "data");
  await createLocalConnection(page, server.base, "Layout source with a long connection name", src);
  await createLocalConnection(page, server.base, "Layout destination", dst);
  await page.goto(`${server.base}/pairs/new`);
  await page.fill("#name", "Nightly copy of the accounting share to the archive");
  await page.uncheck("#enabled");
  await page.selectOption("#src_connection_id", { label: "Layout source with a long connection name (local)" });
  await page.selectOption("#dst_connection_id", { label: "Layout destination (local)" });
  await Promise.all([page.waitForNavigation(), page.click("form#pair-form button[type=submit]")]);
  const edit = await page.locator("#pairs-table tr", { hasText: "Nightly copy" }).locator("a", { hasText: "Edit" }).getAttribute("href");
  ids.pair = edit.split("/")[2];
  await page.goto(`${server.base}/connections`);
  const connEdit = await page.locator("#connections-table tr", { hasText: "Layout destination" }).locator("a", { hasText: "Edit" }).getAttribute("href");
  ids.connection = connEdit.split("/")[2];
  assert.deepEqual(await api("POST", `/api/pairs/${ids.pair}/run`), { message: "transfer started", status: "ok" });
  await page.goto(`${server.base}/dashboard`);
  await page.locator("#jobs-table a").first().waitFor();
  ids.job = (await page.locator("#jobs-table a").first().getAttribute("href")).split("/")[2];

  ids.workflow = await createWorkflow(page, server.base, "Layout workflow");
  const node = await api("POST", `/api/workflows/${ids.workflow}/nodes`, {
    type: "log", label: "Say done", config: JSON.stringify({ message: "done" }), position_x: 0, position_y: 0,
  });
  assert.equal(node.status, "ok");
});

after(async () => {
  await tearDown({ context, browser, server, dir });
});

function pages() {
  return [
    ["dashboard", "/dashboard"],
    ["connections", "/connections"],
    ["connection-new", "/connections/new"],
    ["connection-edit", `/connections/${ids.connection}/edit`],
    ["pairs", "/pairs"],
    ["pair-new", "/pairs/new"],
    ["pair-edit", `/pairs/${ids.pair}/edit`],
    ["job", `/jobs/${ids.job}`],
    ["workflows", "/workflows"],
    ["workflow-new", "/workflows/new"],
    ["workflow-edit", `/workflows/${ids.workflow}/edit`],
    ["workflow-detail", `/workflows/${ids.workflow}`],
    ["analytics", "/analytics"],
    ["audit", "/audit"],
    ["settings", "/settings"],
  ];
}

test("no page scrolls sideways at 390 px or 1400 px, in either theme", async () => {
  const wrong = [];
  for (const width of widths) {
    await page.setViewportSize({ width, height: 900 });
    for (const [name, url] of pages()) {
      await page.goto(`${server.base}${url}`);
      // What the page's scripts fetch after load is drawn (the dashboard never goes idle).
      await waitUntil(() => page.evaluate(() => !/Loading/.test(document.body.innerText)), 60000, `${name} to load`);
      for (const theme of ["dark", "light"]) {
        await setTheme(page, theme);
        const side = await sidewaysScroll(page);
        if (side) wrong.push(`${name} at ${width} px (${theme}): ${JSON.stringify(side)}`);
        await shoot(page, `page-${name}-${width}-${theme}`);
      }
    }
  }
  await setTheme(page, "dark");
  await page.setViewportSize({ width: 1400, height: 900 });
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});

// The tables whose columns a swipe inside their card must bring into view, and the stacked
// row labels whose words do not fit their column (a label breaks only between words).
function cutTables() {
  return page.evaluate(() => {
    const wrong = [];
    for (const wrap of document.querySelectorAll(".table-wrap")) {
      if (!wrap.getClientRects().length || wrap.closest(".modal:not(.open)")) continue;
      if (wrap.scrollWidth > wrap.clientWidth + 1) wrong.push(`${wrap.querySelector("table")?.id || "a table"} is ${wrap.scrollWidth} px in ${wrap.clientWidth} px`);
    }
    const canvas = document.createElement("canvas").getContext("2d");
    for (const td of document.querySelectorAll("td[data-label]")) {
      const label = getComputedStyle(td, "::before");
      if (!td.getClientRects().length || label.content === "none" || label.position !== "absolute") continue;
      canvas.font = label.font;
      canvas.letterSpacing = label.letterSpacing;
      const text = label.textTransform === "uppercase" ? td.dataset.label.toUpperCase() : td.dataset.label;
      const room = parseFloat(label.width);
      for (const word of text.split(/\s+/).filter(Boolean)) {
        const width = canvas.measureText(word).width;
        if (width > room) wrong.push(`the label word "${word}" is ${width.toFixed(1)} px in ${room} px`);
      }
    }
    return [...new Set(wrong)];
  });
}

test("at 390 and 320 px every table shows all its columns and the row labels keep their words whole", async () => {
  // A workflow with nodes and the edges between them, for the builder's two tables.
  const nodes = [];
  for (const [type, label, config] of [["trigger", "Start the nightly chain", { mode: "manual" }], ["decide", "Did the copy succeed", { field: "transfer.status", op: "==", value: "success" }]]) {
    assert.equal((await api("POST", `/api/workflows/${ids.workflow}/nodes`, { type, label, config: JSON.stringify(config), position_x: 0, position_y: 0 })).status, "ok");
  }
  await page.goto(`${server.base}/workflows/${ids.workflow}/edit`);
  nodes.push(...(await page.$$eval("#nodes-table tr[data-node-id]", (rows) => rows.map((r) => r.dataset.nodeId))));
  for (const [from, to, port] of [[nodes[1], nodes[2], "default"], [nodes[2], nodes[0], "yes"]])
    assert.equal((await api("POST", `/api/workflows/${ids.workflow}/edges`, { from_node_id: from, to_node_id: to, source_port: port, sort_order: 0 })).status, "ok");

  const wrong = [];
  for (const width of [390, 320]) {
    await page.setViewportSize({ width, height: 900 });
    for (const [name, url] of [...pages(), ["workflow-builder", `/workflows/${ids.workflow}/edit`]]) {
      await page.goto(`${server.base}${url}`);
      await waitUntil(() => page.evaluate(() => !/Loading/.test(document.body.innerText)), 60000, `${name} to load`);
      for (const line of await cutTables()) wrong.push(`${name} at ${width} px: ${line}`);
      const side = await sidewaysScroll(page);
      if (side) wrong.push(`${name} at ${width} px: ${JSON.stringify(side)}`);
    }
  }
  await page.setViewportSize({ width: 1400, height: 900 });
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});

test("at 390 and 320 px the run steps and the analytics details fit their dialogs", async () => {
  const workflow = await createWorkflow(page, server.base, "Steps workflow");
  const nodes = [];
  for (const [type, label, config] of [["trigger", "Start the steps", { mode: "manual" }], ["log", "Write a line to the run log", { message: "the nightly chain has finished its work" }]]) {
    assert.equal((await api("POST", `/api/workflows/${workflow}/nodes`, { type, label, config: JSON.stringify(config), position_x: 0, position_y: 0 })).status, "ok");
  }
  await page.goto(`${server.base}/workflows/${workflow}/edit`);
  nodes.push(...(await page.$$eval("#nodes-table tr[data-node-id]", (rows) => rows.map((r) => r.dataset.nodeId))));
  assert.equal((await api("POST", `/api/workflows/${workflow}/edges`, { from_node_id: nodes[1], to_node_id: nodes[0], source_port: "default", sort_order: 0 })).status, "ok");
  assert.equal((await api("POST", `/api/workflows/${workflow}/run`)).status, "ok");
  await waitUntil(async () => /state-COMPLETED/.test(await (await page.request.get(`${server.base}/workflows/${workflow}`)).text()), 30000, "the run to complete");

  // What of the open dialog is cut: its content scrolling sideways, and its tables, stacked or not.
  const dialog = (selector) => page.evaluate((s) => {
    const box = document.querySelector(`${s} .modal-content`);
    const tables = [...box.querySelectorAll("table")].map((t) => {
      const td = t.querySelector("td");
      return !td ? "empty" : getComputedStyle(td).display === "block" ? "stacked" : "table";
    });
    return { cut: box.scrollWidth > box.clientWidth + 1 ? `${box.scrollWidth} px in ${box.clientWidth} px` : null, tables };
  }, selector);
  const wrong = [];
  try {
    for (const width of [390, 320]) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(`${server.base}/workflows/${workflow}`);
      await page.click("#runs-table .link-button");
      await page.locator("#run-modal-body table").waitFor();
      const steps = await dialog("#run-modal");
      if (steps.cut) wrong.push(`the run steps at ${width} px: ${steps.cut}`);
      for (const line of await cutTables()) wrong.push(`the run steps at ${width} px: ${line}`);

      await page.goto(`${server.base}/analytics`);
      await page.click('button.stat-card:has-text("Total Jobs")');
      await page.locator("#detail-body table").first().waitFor();
      const details = await dialog("#detail-modal");
      if (details.cut) wrong.push(`the analytics details at ${width} px: ${details.cut}`);
      // The two columns of metric and value fit as a table; the breakdown's six columns stack.
      if (width === 390 && JSON.stringify(details.tables) !== JSON.stringify(["table", "stacked"]) && JSON.stringify(details.tables) !== JSON.stringify(["table", "empty"]))
        wrong.push(`the analytics details at ${width} px: tables ${JSON.stringify(details.tables)}`);
    }
  } finally {
    await page.setViewportSize({ width: 1400, height: 900 });
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});

test("at 390 px a long audit detail shows whole by keyboard and by touch", async () => {
  // The notification rules' entry has a detail longer than a phone's row holds.
  await page.goto(`${server.base}/settings`);
  await Promise.all([page.waitForNavigation(), page.click("text=Save Notification Rules")]);
  await page.setViewportSize({ width: 390, height: 900 });
  try {
    await page.goto(`${server.base}/audit`);
    const cell = page.locator("#audit-table td.audit-detail", { hasText: "success=" }).first();
    const toggle = cell.locator("button");
    const whole = () => toggle.evaluate((b) => b.scrollWidth <= b.clientWidth + 1 && b.getBoundingClientRect().right <= document.documentElement.clientWidth);
    assert.equal(await whole(), false, "the detail starts cut to one line");
    assert.equal(await toggle.getAttribute("aria-expanded"), "false");
    await toggle.focus();
    await page.keyboard.press("Enter");
    assert.equal(await toggle.getAttribute("aria-expanded"), "true");
    assert.equal(await whole(), true, "Enter shows the whole detail");
    await page.keyboard.press("Enter");
    assert.equal(await whole(), false, "a second Enter folds it again");
    await toggle.click();
    assert.equal(await whole(), true, "a tap or a click shows it too");
  } finally {
    await page.setViewportSize({ width: 1400, height: 900 });
  }
});

test("at 1400 px the audit table, the connection table and the system information fit their cards", async () => {
  await page.goto(`${server.base}/audit`);
  const audit = await page.$eval("#audit-table", (t) => {
    const wrap = t.closest(".table-wrap");
    const time = t.querySelector("tbody td");
    return { scroll: wrap.scrollWidth, width: wrap.clientWidth, timeLines: Math.round(time.getBoundingClientRect().height / parseFloat(getComputedStyle(time).lineHeight)) };
  });
  assert.ok(audit.scroll <= audit.width, `audit table ${audit.scroll} px in ${audit.width} px`);
  assert.equal(audit.timeLines <= 2, true, `a time takes ${audit.timeLines} lines`);

  // A folder whose name has no break in it, as some archives name theirs.
  const archive = path.join(dir, `archive${"0123456789".repeat(12)}`);
  mkdirSync(archive, { recursive: true });
  await createLocalConnection(page, server.base, "Layout archive", archive);
  await page.goto(`${server.base}/connections`);
  const connections = await page.$eval("#connections-table", (t) => {
    const card = t.closest(".card");
    return { table: t.getBoundingClientRect().right, room: card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight), scroll: card.scrollWidth, width: card.clientWidth };
  });
  assert.ok(connections.table <= connections.room + 0.5 && connections.scroll <= connections.width, `connection table ${JSON.stringify(connections)}`);

  await page.goto(`${server.base}/settings`);
  const card = await page.$eval("#system-card", (c) => ({ scroll: c.scrollWidth, width: c.clientWidth }));
  assert.ok(card.scroll <= card.width, `system information ${card.scroll} px in ${card.width} px`);
  await page.locator("#system-card", { hasText: "varnel-handler-production-database-file.db" }).waitFor();
});

test("the audit help says what the search finds, and a user name finds its rows", async () => {
  await page.goto(`${server.base}/audit`);
  await page.click("button[title=Help]");
  await page.locator("#help-body", { hasText: "Filters" }).waitFor();
  assert.match(await page.textContent("#help-body"), /free text found in the name or the user name/);
  await page.keyboard.press("Escape");
  const search = async (text) => {
    await page.fill("#q", text);
    await Promise.all([page.waitForNavigation(), page.click("form.audit-filters button[type=submit]")]);
    return page.$$eval("#audit-table tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  };
  const byUser = await search(user);
  assert.ok(byUser.length > 0 && byUser.every((cells) => cells[1] === user), "a user name finds that user's rows");
  const byName = await search("layout WORKFLOW");
  assert.deepEqual(byName.map((cells) => cells[4]), ["Layout workflow"]);
  assert.deepEqual(await search("Created workflow"), [["No audit entries found."]], "the detail is not searched");
});

test("a session ended in another tab sends the open dashboard to the login page", async () => {
  await page.goto(`${server.base}/dashboard`);
  await page.waitForFunction(() => document.getElementById("sse-status-text").textContent === "Live");
  const other = await context.newPage();
  await other.goto(`${server.base}/settings`);
  await Promise.all([other.waitForNavigation(), other.click("nav >> text=Logout")]);
  assert.equal(new URL(other.url()).pathname, "/login");

  // The next poll (at most 5 seconds) or the stream's end finds the session gone.
  await page.waitForURL((u) => u.pathname === "/login", { timeout: 60000 });
  assert.equal(await page.locator("#stats-grid").count(), 0);
  await waitUntil(async () => (await page.locator("h1, h2, button[type=submit]").count()) > 0, 30000, "the login page");
  assert.match(await page.textContent("body"), /Sign in to continue/);
  await other.close();
});
