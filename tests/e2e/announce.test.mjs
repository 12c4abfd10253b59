// What a screen reader hears after an action: in both themes, the area that shows each action's
// result (a test, a start, a check, an export or import, a dialog's error) lies in a live region
// (a status or alert role, or aria-live) that is in the page before the action, and reads the
// result after it; a button busy with its request keeps the keyboard's focus. A form saved
// through a reload brings its outcome back in a status or alert region that takes the focus,
// in view on a phone.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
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
  await createLocalConnection(page, server.base, "Announce source", path.join(dir, "src"));
  await createLocalConnection(page, server.base, "Announce destination", path.join(dir, "dst"));
  await page.goto(`${server.base}/pairs/new`);
  await page.fill("#name", "Announce pair");
  await page.selectOption("#src_connection_id", { label: "Announce source (local)" });
  await page.selectOption("#dst_connection_id", { label: "Announce destination (local)" });
  await Promise.all([page.waitForNavigation(), page.click("form#pair-form button[type=submit]")]);

  ids.workflow = await createWorkflow(page, server.base, "Announce workflow");
  const node = await api("POST", `/api/workflows/${ids.workflow}/nodes`, {
    type: "log", label: "Say done", config: JSON.stringify({ message: "done" }), position_x: 0, position_y: 0,
  });
  assert.equal(node.status, "ok");

  // The update check asks the publisher; here the page gets a fixed answer instead.
  await context.route("**/api/update/check", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ update_available: false, current_version: "1.0.0", latest_version: "1.0.0", last_check: new Date().toISOString() }),
  }));
});

after(async () => {
  await tearDown({ context, browser, server, dir });
});

// The live region that announces what appears in the element: the element or its nearest
// ancestor with a status or alert role or an aria-live other than "off", drawn (a region
// that is not drawn is not in the accessibility tree, so its changes go unheard). Null
// without one.
function liveRegion(selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return { missing: s };
    for (let at = el; at && at !== document.documentElement; at = at.parentElement) {
      const role = at.getAttribute("role");
      const live = at.getAttribute("aria-live");
      if (role !== "status" && role !== "alert" && !(live && live !== "off")) continue;
      if (at.closest("[hidden]") || getComputedStyle(at).display === "none") return { hidden: at.outerHTML.slice(0, 80) };
      return { region: at.tagName.toLowerCase() + (at.id ? `#${at.id}` : ""), role, live };
    }
    return null;
  }, selector);
}

const cases = () => [
  {
    name: "the connection form's test",
    url: "/connections/new",
    prepare: () => page.fill("#local_base_path", path.join(dir, "src")),
    act: () => page.click("#test-button"),
    result: "#test-result",
    reads: /Connection successful/,
  },
  {
    name: "the pair form's source test",
    url: "/pairs/new",
    prepare: () => page.selectOption("#src_connection_id", { label: "Announce source (local)" }),
    act: () => page.click('[data-side="src"] button:has-text("Test")'),
    result: "#src-result",
    reads: /Connected/,
  },
  {
    name: "the pair form's destination test",
    url: "/pairs/new",
    act: () => page.click('[data-side="dst"] button:has-text("Test")'),
    result: "#dst-result",
    reads: /Select a connection first/,
  },
  {
    name: "the connection list's quick test",
    url: "/connections",
    act: () => page.locator("#connections-table tr", { hasText: "Announce source" }).locator("button", { hasText: "Test" }).click(),
    result: "#connections-status",
    reads: /Announce source.*OK/,
    keepsFocus: () => page.locator("#connections-table tr", { hasText: "Announce source" }).locator("button[data-id]"),
  },
  {
    name: "the job list's Run",
    url: "/pairs",
    act: () => page.locator("#pairs-table tr", { hasText: "Announce pair" }).locator("button", { hasText: "Run" }).click(),
    result: "#pairs-status",
    reads: /Announce pair.*Started/,
    keepsFocus: () => page.locator("#pairs-table tr", { hasText: "Announce pair" }).locator("button[data-id]"),
  },
  {
    name: "the workflow list's Run",
    url: "/workflows",
    act: () => page.locator("#workflows-table tr", { hasText: "Announce workflow" }).locator("button", { hasText: "Run" }).click(),
    result: "#workflows-status",
    reads: /Announce workflow.*Workflow started/,
    keepsFocus: () => page.locator("#workflows-table tr", { hasText: "Announce workflow" }).locator("button[data-id]"),
  },
  {
    name: "the e-mail test",
    url: "/settings",
    act: () => page.click("#email-test-btn"),
    result: "#email-test-result",
    reads: /No recipient for test email/,
    keepsFocus: () => page.locator("#email-test-btn"),
  },
  {
    name: "the update check",
    url: "/settings",
    act: () => page.click("#update-check-btn"),
    result: "#update-status",
    reads: /latest version/,
    keepsFocus: () => page.locator("#update-check-btn"),
  },
  {
    name: "the export",
    url: "/settings",
    prepare: async () => {
      await page.fill("#export_passphrase", "long enough one");
      await page.fill("#export_confirm", "long enough two");
    },
    act: () => page.click("#export-btn"),
    result: "#export-result",
    reads: /Passphrases do not match/,
  },
  {
    name: "the import",
    url: "/settings",
    act: () => page.click("#import-btn"),
    result: "#import-result",
    reads: /Please select a backup file/,
  },
  {
    name: "the node dialog's error",
    url: () => `/workflows/${ids.workflow}/edit`,
    prepare: () => page.click("text=+ Add Node"),
    act: () => page.click("#node-save"),
    result: "#node-error",
    reads: /Type and label are required/,
  },
  {
    name: "the edge dialog's error",
    url: () => `/workflows/${ids.workflow}/edit`,
    prepare: () => page.click("text=+ Add Edge"),
    act: () => page.click('#edge-modal button:has-text("Add Edge")'),
    result: "#edge-error",
    reads: /Select from and to nodes/,
  },
];

test("every action's result is announced through a live region, in both themes", async () => {
  const wrong = [];
  for (const theme of ["dark", "light"]) {
    for (const c of cases()) {
      await page.goto(`${server.base}${typeof c.url === "function" ? c.url() : c.url}`);
      await setTheme(page, theme);
      if (c.prepare) await c.prepare();
      const beforeAct = await liveRegion(c.result);
      await c.act();
      let text = "";
      try {
        await waitUntil(async () => c.reads.test((text = await page.textContent(c.result))), 30000, c.name);
      } catch {
        wrong.push(`${c.name} (${theme}): reads ${JSON.stringify(text)}`);
        continue;
      }
      const afterAct = await liveRegion(c.result);
      if (!beforeAct?.region || !afterAct?.region || beforeAct.region !== afterAct.region)
        wrong.push(`${c.name} (${theme}): live region before ${JSON.stringify(beforeAct)}, after ${JSON.stringify(afterAct)}`);
      if (c.keepsFocus && !(await c.keepsFocus().evaluate((el) => el === document.activeElement)))
        wrong.push(`${c.name} (${theme}): the focus went to ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 60) ?? "nothing")}`);
    }
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});

// The settings forms that post and come back with the page: what each outcome reads, and the
// region (status for a save, alert for a refusal) it must come back in.
const saves = [
  {
    name: "the priority settings",
    submit: "text=Save Priority Settings",
    reads: "Priority settings saved.",
    role: "status",
  },
  {
    name: "the e-mail settings",
    prepare: () => page.fill("#smtp_host", "smtp.example.test"),
    submit: "text=Save Email Settings",
    reads: "Email settings saved.",
    role: "status",
  },
  {
    name: "the notification rules",
    submit: "text=Save Notification Rules",
    reads: "Notification rules saved.",
    role: "status",
  },
  {
    name: "a refused password change",
    prepare: async () => {
      await page.fill("#current_password", "not the password");
      await page.fill("#new_password", "Another123");
      await page.fill("#confirm_password", "Another123");
    },
    submit: "text=Update Password",
    reads: "current password is incorrect",
    role: "alert",
  },
];

test("on a phone, a saved form's outcome comes back in a live region that takes the focus, in view", async () => {
  const wrong = [];
  await page.setViewportSize({ width: 390, height: 800 });
  try {
    for (const c of saves) {
      await page.goto(`${server.base}/settings`);
      if (c.prepare) await c.prepare();
      await Promise.all([page.waitForNavigation(), page.click(c.submit)]);
      const got = await page.evaluate((text) => {
        const el = [...document.querySelectorAll("main *")].find((e) => e.children.length === 0 && e.textContent.includes(text));
        if (!el) return { missing: text };
        const region = el.closest('[role="status"], [role="alert"]');
        const box = el.getBoundingClientRect();
        const active = document.activeElement;
        return {
          role: region?.getAttribute("role") ?? null,
          focused: !!active && active !== document.body && (active === el || active.contains(el)),
          inView: box.top >= 0 && box.bottom <= window.innerHeight,
        };
      }, c.reads);
      const expected = { role: c.role, focused: true, inView: true };
      if (JSON.stringify(got) !== JSON.stringify(expected)) wrong.push(`${c.name}: ${JSON.stringify(got)}`);
    }
  } finally {
    await page.setViewportSize({ width: 1400, height: 900 });
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(pageErrors, []);
});
