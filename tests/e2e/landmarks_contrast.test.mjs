// What assistive technology and weak eyes find on every signed-in page: a title that names the
// page, exactly one main landmark, and in both themes the borders of inputs and outlined buttons
// (and a progress bar's fill against its track) at 3:1 or more against what lies behind them.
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
  startServer,
  tearDown,
  waitUntil,
} from "./varnel.mjs";

let dir;
let server;
let browser;
let context;
let page;
const pageErrors = [];
const ids = {};

const api = (method, url, body) => jsonCall(page, method, url, body);

before(async () => {
  dir = makeDataDir();
  server = await startServer(dir);
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, pageErrors));
  await setUpAdmin(page, server.base, "admin", "Secret123");

  for (const side of ["src", "dst"]) mkdirSync(path.join(dir, side), { recursive: true });
  writeFileSync(path.join(dir, "src", "a.txt"), "data");
  await createLocalConnection(page, server.base, "Marks source", path.join(dir, "src"));
  await createLocalConnection(page, server.base, "Marks destination", path.join(dir, "dst"));
  await page.goto(`${server.base}/pairs/new`);
  await page.fill("#name", "Marks pair");
  await page.selectOption("#src_connection_id", { label: "Marks source (local)" });
  await page.selectOption("#dst_connection_id", { label: "Marks destination (local)" });
  await Promise.all([page.waitForNavigation(), page.click("form#pair-form button[type=submit]")]);
  const edit = await page.locator("#pairs-table tr", { hasText: "Marks pair" }).locator("a", { hasText: "Edit" }).getAttribute("href");
  ids.pair = edit.split("/")[2];
  await page.goto(`${server.base}/connections`);
  ids.connection = (await page.locator("#connections-table tr", { hasText: "Marks source" }).locator("a", { hasText: "Edit" }).getAttribute("href")).split("/")[2];
  assert.equal((await api("POST", `/api/pairs/${ids.pair}/run`)).status, "ok");
  await page.goto(`${server.base}/dashboard`);
  await page.locator("#jobs-table a").first().waitFor();
  ids.job = (await page.locator("#jobs-table a").first().getAttribute("href")).split("/")[2];
  await waitUntil(async () => /id="job-status">COMPLETED</.test(await (await page.request.get(`${server.base}/jobs/${ids.job}`)).text()), 60000, "the job to complete");

  ids.workflow = await createWorkflow(page, server.base, "Marks workflow");
});

after(async () => {
  await tearDown({ context, browser, server, dir });
});

// Every signed-in page with the name its title must give.
function pages() {
  return [
    ["/dashboard", "Dashboard"],
    ["/connections", "Connections"],
    ["/connections/new", "New Connection"],
    [`/connections/${ids.connection}/edit`, "Edit Connection"],
    ["/pairs", "Jobs"],
    ["/pairs/new", "New Job"],
    [`/pairs/${ids.pair}/edit`, "Edit Job"],
    [`/jobs/${ids.job}`, "Job Detail"],
    ["/workflows", "Workflows"],
    ["/workflows/new", "New Workflow"],
    [`/workflows/${ids.workflow}/edit`, "Edit Workflow"],
    [`/workflows/${ids.workflow}`, "Marks workflow \u2014 Workflow"],
    ["/analytics", "Analytics"],
    ["/audit", "Audit Log"],
    ["/settings", "Settings"],
  ];
}

async function goTo(url) {
  await page.goto(`${server.base}${url}`);
  await waitUntil(() => page.evaluate(() => !/Loading/.test(document.body.innerText)), 60000, `${url} to load`);
}

test("every signed-in page's title names it, and the page has exactly one main landmark", async () => {
  const wrong = [];
  for (const [url, name] of pages()) {
    await goTo(url);
    const title = await page.title();
    if (title !== `${name} \u2014 Varnel Handler`) wrong.push(`${url}: title ${JSON.stringify(title)}`);
    const mains = await page.locator("main, [role=main]").count();
    if (mains !== 1) wrong.push(`${url}: ${mains} main landmarks`);
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});

// The drawn controls whose edge is under 3:1 against what lies behind them, one line each.
// An input's border must stand out from its own fill and from the background around it; an
// outlined button (no fill of its own) has only its border; a filled button or card that
// draws a border is seen by the one of the two that stands out more; a control without a
// border is seen by its fill. A progress bar's fill must stand out from its track. Disabled controls
// are exempt.
function weakEdges() {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, below) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
    };
    // The colour behind el, made of every translucent layer down to the first opaque one.
    const behind = (el) => {
      const layers = [];
      for (let at = el; at; at = at.parentElement) {
        const bg = parse(getComputedStyle(at).backgroundColor);
        if (bg[3] === 0) continue;
        layers.push(bg);
        if (bg[3] === 1) break;
      }
      return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const lum = (c) => {
      const ch = c.slice(0, 3).map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
      });
      return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)];
      return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
    };
    const drawn = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
    const name = (el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : "") + (el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : "") + (el.textContent.trim() ? ` "${el.textContent.trim().slice(0, 20)}"` : "");
    const wrong = [];
    const check = (el, what, got) => {
      if (got < 3) wrong.push(`${name(el)} ${what} ${got.toFixed(2)}:1`);
    };
    const inputs = "input:not([type=hidden]):not([type=checkbox]):not([type=radio]), select, textarea";
    for (const el of document.querySelectorAll(inputs)) {
      if (!drawn(el) || el.disabled) continue;
      const s = getComputedStyle(el);
      const outside = behind(el.parentElement);
      const fill = over(parse(s.backgroundColor), outside);
      const border = parse(s.borderTopColor);
      if (parseFloat(s.borderTopWidth) === 0 || border[3] === 0) {
        check(el, "fill against its background", ratio(fill, outside));
        continue;
      }
      const edge = over(border, outside);
      check(el, "border against its background", ratio(edge, outside));
      check(el, "border against its fill", ratio(edge, fill));
    }
    for (const el of document.querySelectorAll("button, a.btn, a.stat-card, input[type=button], input[type=submit]")) {
      if (!drawn(el) || el.disabled) continue;
      const s = getComputedStyle(el);
      const border = parse(s.borderTopColor);
      if (parseFloat(s.borderTopWidth) === 0 || border[3] === 0) continue;
      const outside = behind(el.parentElement);
      const fill = parse(s.backgroundColor);
      const edge = ratio(over(border, outside), outside);
      if (fill[3] === 0) {
        check(el, "outline against its background", edge);
        continue;
      }
      // A filled control that draws an edge is seen by its edge or by its fill.
      check(el, "edge and fill against its background", Math.max(edge, ratio(over(fill, outside), outside)));
    }
    for (const el of document.querySelectorAll(".progress-bar-fill")) {
      if (!drawn(el)) continue;
      const track = behind(el.parentElement);
      check(el, "fill against its track", ratio(over(parse(getComputedStyle(el).backgroundColor), track), track));
    }
    return wrong;
  });
}

test("inputs, outlined buttons and progress bars stand out at 3:1 in both themes", async () => {
  const states = [
    ...pages().map(([url]) => [url, () => goTo(url)]),
    ["the node dialog", async () => {
      await goTo(`/workflows/${ids.workflow}/edit`);
      await page.click("text=+ Add Node");
      await page.selectOption("#node-type", "trigger");
      await page.selectOption("#trigger-mode", "schedule");
      await page.selectOption("#sched-kind", "weekly");
    }],
    ["the bandwidth rule dialog", async () => {
      await goTo("/settings");
      await page.click("text=+ Add Rule");
    }],
    ["the folder dialog", async () => {
      await goTo("/connections/new");
      await page.fill("#local_base_path", dir);
      await page.click("text=Browse");
      await page.locator("#folder-dialog .browse-entry").first().waitFor();
      await page.click("#folder-dialog >> text=New Folder");
    }],
    ["the analytics custom range and file search", async () => {
      await goTo("/analytics");
      await page.click('#period-bar button[data-period="custom"]');
      await page.fill("#search-q", "*.txt");
      await page.keyboard.press("Enter");
      await page.locator("#search-results table").waitFor();
    }],
  ];
  const wrong = [];
  for (const [name, open] of states) {
    await open();
    for (const theme of ["dark", "light"]) {
      await setTheme(page, theme);
      for (const line of await weakEdges()) wrong.push(`${name} (${theme}): ${line}`);
    }
  }
  await setTheme(page, "dark");
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});
