// The browser console in headless Chromium, driven by playwright-core,
// against the real agent, the sandbox server and real restic: a user logs
// in, binds the host, creates a job, runs it twice (a file changes between
// the runs), walks the snapshot's folders (a folder of ten pages by the page
// numbers; the Chinese words of the listing), searches it (an earlier
// search's results dimmed while the next is asked), opens the older
// version of the changed file, downloads files, restores a ticked folder into
// a folder picked with the folder picker and deletes the runs; then the bad paths: a wrong
// password, an expired login, the agent restarting under the page and the
// account server down. Apart, a snapshot opened while the agent still lists
// it: the folder at once, its totals filled in later. Records the agent pushes that a short run can't be
// relied on to produce (a restore's failure, a backup's progress midway,
// an update's failure) are added to the page's own websocket. Screenshots of every screen go to
// <build>/artefacts/browser.
//
// Exit status: 0 passed, 1 failed, 77 skipped (no headless Chromium).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const BUILD = process.env.KORVA_BUILD_DIR;
const DIST = process.env.KORVA_UI_DIST;
const UI_SRC = process.env.KORVA_UI_SRC;
const CHROMIUM = process.env.KORVA_CHROMIUM || '/usr/bin/chromium';
const DEADLINE_MS = 540_000;
const ART = path.join(BUILD, 'artefacts', 'browser');

const children = [];
let browser = null;
let tmp = '';

function log(...a) {
  console.log('[browser-e2e]', ...a);
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
}

const overall = setTimeout(async () => {
  console.error('[browser-e2e] FAILED: the test ran past its time limit');
  await cleanup();
  process.exit(1);
}, DEADLINE_MS);

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, async () => {
    console.error(`[browser-e2e] FAILED: stopped by ${sig}`);
    await cleanup();
    process.exit(1);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function start(cmd, args, opts) {
  const c = spawn(cmd, args, { ...opts, stdio: ['ignore', 'pipe', 'pipe'] });
  c.out = '';
  c.stdout.on('data', (d) => (c.out += d));
  c.stderr.on('data', (d) => (c.out += d));
  children.push(c);
  return c;
}

async function until(what, f, ms = 30_000, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, step));
  }
}

function gzSize(dir) {
  let total = 0;
  for (const f of fs.readdirSync(path.join(dir, 'assets'))) {
    if (/\.(js|css)$/.test(f)) total += zlib.gzipSync(fs.readFileSync(path.join(dir, 'assets', f)), { level: 9 }).length;
  }
  return total;
}

async function main() {
  const require = createRequire(path.join(UI_SRC, 'package.json'));
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    throw new Error('playwright-core is not installed in ui/node_modules (run scripts/setup-deps): ' + e.message);
  }
  assert.ok(fs.existsSync(path.join(DIST, 'index.html')), 'the console is not built: ' + DIST);

  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'], timeout: 60_000 });
  } catch (e) {
    console.log(`[browser-e2e] SKIPPED: no headless Chromium could start (${CHROMIUM}): ${String(e.message).split('\n')[0]}`);
    await cleanup();
    process.exit(77);
  }

  const gz = gzSize(DIST);
  log(`console JS+CSS gzipped: ${gz} bytes`);
  assert.ok(gz <= 100 * 1024, `JS+CSS is ${gz} bytes gzipped, above 100 KiB`);

  fs.mkdirSync(ART, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korva-browser-'));
  const data = path.join(tmp, 'data');
  fs.mkdirSync(path.join(data, 'notes'), { recursive: true });
  fs.writeFileSync(path.join(data, 'hello.txt'), 'hello from the browser test\n');
  fs.writeFileSync(path.join(data, 'notes', 'todo.txt'), 'restore me not\n');
  // A tree three levels deep, with a file the second run finds changed.
  const alpha = path.join(data, 'docs', 'projects', 'alpha');
  fs.mkdirSync(alpha, { recursive: true });
  const report = path.join(alpha, 'report.txt');
  const reportFirst = 'report, as the first run saw it\n';
  fs.writeFileSync(report, reportFirst);
  fs.writeFileSync(path.join(data, 'docs', 'guide.txt'), 'a guide beside the projects\n');
  // A folder of many subfolders for the folder picker.
  const big = path.join(tmp, 'big');
  const BIG = 20_000;
  for (let i = 0; i < BIG; i++) fs.mkdirSync(path.join(big, 'd' + String(i).padStart(5, '0')), { recursive: true });
  // A folder of ten pages of entries.
  const many = path.join(data, 'many');
  const MANY = 968;
  fs.mkdirSync(many);
  for (let i = 0; i < MANY; i++) fs.writeFileSync(path.join(many, 'f' + String(i).padStart(3, '0')), '');
  // Some megabytes so that the run reports progress for a few seconds.
  for (let i = 0; i < 4; i++) {
    const fd = fs.openSync(path.join(data, `blob${i}.bin`), 'w');
    for (let k = 0; k < 128; k++) fs.writeSync(fd, crypto.getRandomValues(new Uint8Array(65536)));
    fs.closeSync(fd);
  }

  // The sandbox server on a port of its own choosing.
  const sandbox = start(path.join(BUILD, 'korva-sandbox'), ['--listen', '127.0.0.1:0', '--password', 'demo-pass', '--repo', path.join(tmp, 'repo'), '--repo-password', 'repo-pass'], { cwd: tmp });
  const api = await until('the sandbox', () => sandbox.out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)?.[1], 30_000);

  const port = await freePort();
  const install = path.join(tmp, 'install');
  fs.mkdirSync(path.join(install, 'conf'), { recursive: true });
  fs.cpSync(DIST, path.join(install, 'static'), { recursive: true });
  fs.writeFileSync(path.join(install, 'conf', 'conf.ini'), `[http]\nlisten = 127.0.0.1:${port}\nenv = pro\n[server]\napi-server = ${api}\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\ndownload = 2048\n`);
  fs.mkdirSync(path.join(tmp, 'tmp'));
  const origin = `http://127.0.0.1:${port}`;
  const env = { ...process.env, TMPDIR: path.join(tmp, 'tmp'), XDG_CONFIG_HOME: path.join(tmp, 'xdg') };
  delete env.KORVANEST_JWT_SECRET;
  delete env.KORVANEST_SESSION_SECRET;
  delete env.KORVANEST_REPO_AES_KEY;
  const startAgent = async () => {
    const a = start(path.join(BUILD, 'korvanest'), ['-config', 'conf/conf.ini'], { cwd: install, env });
    await until('the console', async () => {
      try {
        await fetch(origin + '/v1/device/status');
        return true;
      } catch {
        return a.exitCode !== null ? Promise.reject(new Error('agent ended: ' + a.out)) : false;
      }
    }, 30_000);
    return a;
  };
  let agent = await startAgent();

  const ctx = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(20_000);
  const foreign = [];
  const errors = [];
  ctx.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin + '/') && !u.startsWith('data:') && !u.startsWith(`ws://127.0.0.1:${port}/`)) foreign.push(u);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  // The page's websocket passes through; `push` adds a record as the agent
  // would send it.
  let live = null;
  await page.routeWebSocket(/\/v1\/ws$/, (ws) => {
    ws.connectToServer();
    live = ws;
  });
  const push = async (kind, data) => {
    await until('the live connection', () => live);
    live.send(JSON.stringify({ kind, data }));
  };
  // The agent's routes with the page's login, for what the test sets up or
  // waits for without the page.
  const call = (method, route, body) =>
    page.evaluate(
      async ([method, route, body]) => {
        const r = await fetch(route, {
          method,
          headers: { Authorization: 'Bearer ' + sessionStorage.getItem('korva.token'), 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        return r.json();
      },
      [method, route, body],
    );
  // `height` crops to the top of the page (the README's pictures).
  const shot = async (name, height) =>
    page.screenshot({ path: path.join(ART, name + '.png'), ...(height ? { clip: { x: 0, y: 0, width: page.viewportSize().width, height } } : {}) });
  const login = async (password) => {
    await until('a captcha', async () => !/^…?$/.test((await page.locator('.captcha-shown').innerText()).trim()));
    await page.getByLabel('User name').fill('demo');
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Verification code').fill((await page.locator('.captcha-shown').innerText()).trim());
    await page.getByRole('button', { name: 'Log in' }).click();
  };

  // First screen, timed from navigation to a login form with its code.
  const t0 = Date.now();
  await page.goto(origin + '/');
  // Figures for the record, not limits: the machine may be busy.
  await page.waitForFunction(() => document.getElementById('username') && (window.formAt ??= performance.now()), null, { polling: 'raf' });
  await page.waitForFunction(() => !/^…?$/.test(document.querySelector('.captcha-shown')?.textContent.trim() ?? '') && (window.codeAt ??= performance.now()), null, { polling: 'raf' });
  const [formAt, codeAt] = (await page.evaluate(() => [window.formAt, window.codeAt])).map(Math.round);
  log(`first screen: form after ${formAt} ms, verification code after ${codeAt} ms from navigation start (${Date.now() - t0} ms as the test saw it)`);
  await shot('01-login');

  // A wrong password: the server's words in the page's language, the
  // original on demand, and the form stays usable.
  await login('wrong');
  await page.locator('.problem [data-original="用户名或密码错误"]', { hasText: 'Wrong user name or password.' }).waitFor();
  await shot('02-login-wrong-password');

  await login('demo-pass');
  await page.getByRole('button', { name: 'Bind this host' }).waitFor();
  await shot('03-host-unbound');
  await page.getByRole('button', { name: 'Bind this host' }).click();
  await page.locator('.badge', { hasText: 'Bound' }).waitFor({ timeout: 60_000 });
  await page.getByText('demo', { exact: true }).waitFor();
  await shot('04-host-bound');

  // A job on the small tree, its folder picked with the explorer.
  await page.getByRole('link', { name: 'Jobs' }).click();
  await page.getByRole('button', { name: 'New job' }).click();
  await page.getByLabel('Name').fill('N'.repeat(5000));
  assert.equal((await page.getByLabel('Name').inputValue()).length, 100, 'the job name field takes any length');
  await page.getByLabel('Name').fill('Documents');
  // The explorer's first listing ("/") is held back until the folder asked
  // for after it has been listed: its late answer must not take the view back.
  const listing = (dir) => (url) => url.pathname === '/v1/explore2' && url.searchParams.get('dir') === dir;
  let releaseRoot;
  const rootHeld = new Promise((resolve) => (releaseRoot = resolve));
  await page.route(listing('/'), async (route) => {
    await rootHeld;
    await route.continue();
  }, { times: 1 });
  await page.getByRole('button', { name: 'Add folder…' }).click();
  await page.getByLabel('Folder path').fill(tmp);
  const tmpListed = page.waitForResponse((r) => listing(tmp)(new URL(r.url())));
  await page.getByRole('button', { name: 'Open' }).click();
  await tmpListed;
  const rootListed = page.waitForResponse((r) => listing('/')(new URL(r.url())));
  releaseRoot();
  await rootListed;
  // The agent's refusals in the page's language.
  for (const [dir, words, original] of [
    ['relative/dir', 'Invalid parameters.', '参数错误'],
    [path.join(tmp, 'missing'), 'No such file or folder.', '文件不存在'],
    [path.join(data, 'hello.txt'), 'Not a folder.', '输入不是目录'],
  ]) {
    await page.getByLabel('Folder path').fill(dir);
    await page.getByRole('button', { name: 'Open' }).click();
    await page.locator(`.modal .problem [data-original="${original}"]`, { hasText: words }).waitFor();
    // The folder listed before is not offered in place of the one asked for.
    assert.equal(await page.getByRole('button', { name: /Choose this folder/ }).count(), 0, `a folder is offered after ${dir} could not be listed`);
  }
  // A folder of 20,000 subfolders: a page of them is drawn, a filter finds
  // any other, and more are drawn on demand.
  await page.getByLabel('Folder path').fill(big);
  const openAt = Date.now();
  await page.getByRole('button', { name: 'Open' }).click();
  await page.locator(`.modal .entry[data-abs^="${big}/"]`).first().waitFor({ timeout: 60_000 });
  // A figure for the record, not a limit.
  const openedIn = Date.now() - openAt;
  await page.locator('.modal .more', { hasText: `of ${BIG} folders shown` }).waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: `Choose this folder: ${big}` }).waitFor();
  assert.ok(await page.locator('.modal .entry[data-abs] svg.icon').count(), 'the picker draws no folder icons');
  const drawn = await page.locator('.modal .entry[data-abs]').count();
  log(`folder picker: ${drawn} of ${BIG} subfolders drawn, the first after ${openedIn} ms`);
  assert.ok(drawn > 0 && drawn <= 1000, `the folder picker drew ${drawn} rows for a folder of ${BIG}`);
  await page.getByRole('button', { name: 'Show more' }).click();
  await until('more rows', async () => (await page.locator('.modal .entry[data-abs]').count()) > drawn);
  const wanted = path.join(big, 'd19999');
  await page.getByLabel('Filter by name').fill('d19999');
  await page.locator(`.entry[data-abs="${wanted}"]`).click();
  await until('the picked folder to open', async () => (await page.getByLabel('Folder path').inputValue()) === wanted);
  await page.getByLabel('Folder path').fill(tmp);
  await page.getByRole('button', { name: 'Open' }).click();
  await page.locator(`.entry[data-abs="${data}"]`).click();
  await until('the folder to open', async () => (await page.getByLabel('Folder path').inputValue()) === data);
  await shot('05-explorer');
  await page.getByRole('button', { name: /Choose this folder/ }).click();
  await page.locator('.sources', { hasText: data }).waitFor();
  await shot('06-job-form');
  await page.getByRole('button', { name: 'Save' }).click();
  const card = page.locator('.job', { hasText: 'Documents' });
  await card.waitFor();
  await card.locator('[data-state="idle"]').waitFor();
  await shot('07-jobs', 380);

  // Run it and watch it over the websocket until 100 %.
  await card.getByRole('button', { name: 'Run now' }).click();
  let sawRunning = false;
  let sawMidway = false;
  const heights = new Set();
  await until('the run to end', async () => {
    const cls = (await card.locator('.run').getAttribute('class')) || '';
    const pct = await card.locator('.pct').innerText().catch(() => '');
    const midway = /^([1-9]|[1-9][0-9])%$/.test(pct);
    if (/\b(running|success)\b/.test(cls)) heights.add(Math.round((await card.boundingBox()).height));
    if (/\brunning\b/.test(cls) && (!sawRunning || (midway && !sawMidway))) {
      sawRunning = true;
      sawMidway = midway;
      await shot('08-backup-running', 380);
    }
    if (/\bfail\b/.test(cls)) throw new Error('the run failed: ' + (await card.locator('.runlog').innerText()));
    return /\bsuccess\b/.test(cls) && pct === '100%';
  }, 180_000, 100);
  assert.ok(sawRunning, 'no running progress was shown');
  assert.equal(heights.size, 1, `the job's card changed its height while the run reported: ${[...heights]}`);
  const files = Number(await card.locator('.figures span:nth-child(2) b').innerText());
  log(`run finished, ${files} new files shown`);
  assert.equal(files, 8 + MANY, 'the new files of the run were not shown');
  await card.locator('[data-state="idle"]').waitFor();
  await shot('09-backup-done');

  // Midway, a run shows what it has done so far (while restic reports it):
  // its new files and data are known only at its end.
  const jobId = Number(await card.getAttribute('data-job'));
  // A task of its own: the run above already reported what it did.
  const record = { type: 'backup', job_id: jobId, task_id: 987654321, last_data_size: 3 << 20, new_file_count: 0, new_data_size: 0, log: '' };
  await push('backup', { ...record, progress: 40, status: 'running', files_done: 3, bytes_done: 2 << 20 });
  await card.locator('.figures', { hasText: 'Files done: 3' }).waitFor();
  await card.locator('.figures', { hasText: 'Data done: 2.00 MiB' }).waitFor();
  // A record that comes late doesn't take the percent back.
  await push('backup', { ...record, progress: 30, status: 'running', files_done: 4, bytes_done: 2 << 20 });
  await card.locator('.figures', { hasText: 'Files done: 4' }).waitFor();
  assert.equal(await card.locator('.pct').innerText(), '40%', 'the percent went back');
  // At its end: the files that were new, changed and unchanged.
  await push('backup', { ...record, progress: 100, status: 'success', new_file_count: 6, files_done: 6, bytes_done: 3 << 20, files_changed: 1, files_unmodified: 5 });
  await card.locator('.figures', { hasText: 'New files: 6' }).waitFor();
  await card.locator('.runsum', { hasText: 'Files: 6 new, 1 changed, 5 unchanged' }).waitFor();

  // A second run, for the order of the history, after the report changed.
  fs.writeFileSync(report, 'report, changed before the second run: longer now\n');
  await card.getByRole('button', { name: 'Run now' }).click();
  await until('two finished runs', async () => {
    const l = (await call('GET', `/v1/job/${jobId}/tasks?page=1&per_page=10`)).data;
    return l?.total_count === 2 && l.data.every((r) => r.status === 'success');
  }, 180_000, 250);
  await card.locator('.run.success').waitFor();
  await card.locator('[data-state="idle"]').waitFor();

  // The runs in the job's history, newest first; a run's detail, its snapshot.
  await card.getByRole('button', { name: 'Runs' }).click();
  const row = page.locator('tr[data-task]').first();
  await row.locator('.badge', { hasText: 'finished' }).waitFor();
  await page.locator('tr[data-task]').nth(1).waitFor();
  const taskId = await row.getAttribute('data-task');
  const older = await page.locator('tr[data-task]').nth(1).getAttribute('data-task');
  assert.ok(Number(taskId) > Number(older), `the runs are listed oldest first: ${taskId} before ${older}`);
  await shot('10-runs');
  await row.getByRole('link', { name: taskId }).click();
  await page.getByRole('heading', { name: `Run ${taskId}` }).waitFor();
  await shot('11-run-detail');
  await page.getByRole('button', { name: 'Browse and restore' }).click();
  // The folder view opens where the snapshot branches: the job's folder.
  const rowOf = (p) => page.locator(`.entries-table tr[data-path="${p}"]`);
  await rowOf(path.join(data, 'docs')).waitFor();
  await until('the folder in the address', async () => page.url().endsWith('/files/' + encodeURIComponent(data)));
  // The flat listing stays reachable.
  await page.getByRole('link', { name: 'All entries as one list' }).click();
  const hello = path.join(data, 'hello.txt');
  await page.getByLabel(`Select ${hello}`).waitFor();
  // The Chinese console's words for the entries' kinds, the zip and dates.
  const kindOf = (p) => page.locator('table.files tr', { has: page.locator(`label[for="f-${p}"]`) }).locator('td.kind').innerText();
  await page.getByLabel('Language').selectOption('zh');
  await page.getByRole('link', { name: '按文件夹浏览' }).waitFor();
  assert.deepEqual([await kindOf(hello), await kindOf(path.join(data, 'docs'))], ['文件', '文件夹'], 'the type column is not in Chinese');
  await page.goBack();
  const docsRow = page.locator(`.entries-table tr[data-path="${path.join(data, 'docs')}"]`);
  await docsRow.locator('a.button', { hasText: '打包下载' }).waitFor();
  assert.match(await docsRow.locator('td.col-time').innerText(), /^\d{4}\/\d{1,2}\/\d{1,2} /, 'a date is not written the Chinese way');
  await page.getByLabel('语言').selectOption('en');
  await docsRow.locator('a.button', { hasText: 'Zip' }).waitFor();
  assert.match(await docsRow.locator('td.col-time').innerText(), /^\d{1,2}\/\d{1,2}\/\d{4}, /, 'a date is not written the English way');
  await rowOf(hello).waitFor();
  await shot('12-folder-view', 640);
  // Three levels down through the folders, folders first.
  for (const name of ['docs', 'projects', 'alpha']) await page.getByRole('button', { name, exact: true }).click();
  await page.locator('.crumbs [aria-current]', { hasText: 'alpha' }).waitFor();
  await rowOf(report).waitFor();
  await page.getByRole('button', { name: 'docs', exact: true }).click();
  await rowOf(path.join(data, 'docs', 'guide.txt')).waitFor();
  assert.deepEqual(
    await page.locator('.entries-table tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.path)),
    [path.join(data, 'docs', 'projects'), path.join(data, 'docs', 'guide.txt')],
    'the folder is not listed folders first',
  );
  await page.getByRole('button', { name: 'projects', exact: true }).click();
  await page.getByRole('button', { name: 'alpha', exact: true }).click();
  await rowOf(report).waitFor();
  await page.setViewportSize({ width: 390, height: 844 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'the folder view is wider than 390 px');
  await shot('12b-folder-view-390px');
  await page.setViewportSize({ width: 1280, height: 820 });

  // A folder of ten pages: the first, the last and the pages around the
  // current one by number, and the list's top in view after a page change
  // from the pager below it.
  await page.getByRole('button', { name: 'data', exact: true }).click();
  await page.getByRole('button', { name: 'many', exact: true }).click();
  await rowOf(path.join(many, 'f000')).waitFor();
  const pager = page.locator('.files-view .pager');
  const numbers = () => pager.locator('.pages > *').allInnerTexts();
  const currentPage = () => pager.locator('[aria-current="page"]').innerText();
  const listTop = () => page.locator('.entries-table').evaluate((t) => t.getBoundingClientRect().top);
  assert.deepEqual(await numbers(), ['1', '2', '3', '…', '10']);
  for (const [to, first, shown] of [
    [10, 'f900', ['1', '…', '8', '9', '10']],
    [8, 'f700', ['1', '…', '6', '7', '8', '9', '10']],
  ]) {
    await pager.getByRole('button', { name: `Page ${to}`, exact: true }).click();
    await rowOf(path.join(many, first)).waitFor();
    assert.equal(await currentPage(), String(to));
    assert.deepEqual(await numbers(), shown, `the page numbers on page ${to}`);
    const top = await listTop();
    assert.ok(top >= 0 && top < page.viewportSize().height, `the list's top is out of view after the change to page ${to}: ${top}`);
  }
  await pager.scrollIntoViewIfNeeded();
  await shot('12e-folder-pages');

  // Names that are no UTF-8 come with their exact bytes percent-encoded
  // (made up here, beside the real entries): the folder, its download and
  // a file's download and versions are asked for by those bytes as they came.
  const snapHash = (await call('GET', `/v1/task/${await page.url().match(/task\/(\d+)/)[1]}`)).data.snapshot_hash;
  const badDir = { name: 'b\uFFFDd', type: 'dir', path: data + '/b\uFFFDd', path_bytes: encodeURIComponent(data) + '%2Fb%FFd' };
  const badFile = { name: 'x\uFFFD.txt', type: 'file', path: badDir.path + '/x\uFFFD.txt', path_bytes: badDir.path_bytes + '%2Fx%FE.txt', size: 1 };
  const asked = (url, what, bytes) => url.includes(`/${what}?path=${bytes}&`) || url.endsWith(`/${what}?path=${bytes}`);
  const folderRoute = /\/v1\/snapshot\/\w+\/folder\?/;
  await page.route(folderRoute, async (route) => {
    const url = route.request().url();
    if (asked(url, 'folder', badDir.path_bytes)) {
      return route.fulfill({ json: { errcode: 0, errmsg: '', data: { path: badDir.path, total: 1, pages: 1, entries: [badFile] } } });
    }
    if (new URL(url).searchParams.get('path') !== data) return route.continue();
    const real = await (await route.fetch()).json();
    real.data.entries.push(badDir);
    return route.fulfill({ json: real });
  });
  await page.getByRole('button', { name: 'data', exact: true }).click();
  const downloadOf = (e) => page.getByLabel(`Download ${e.path}`, { exact: true }).getAttribute('href');
  assert.equal(await downloadOf(badDir), `/v1/snapshot/${snapHash}/download?path=${badDir.path_bytes}`);
  await page.getByRole('button', { name: badDir.name, exact: true }).click();
  await rowOf(badFile.path).waitFor();
  assert.equal(await downloadOf(badFile), `/v1/snapshot/${snapHash}/download?path=${badFile.path_bytes}`);
  const versionsAsked = page.waitForRequest((r) => r.url().includes('/versions?'));
  await page.getByRole('button', { name: `Versions of ${badFile.path}` }).click();
  assert.ok(asked((await versionsAsked).url(), 'versions', badFile.path_bytes), 'the versions were asked for by another path: ' + (await versionsAsked).url());
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  await page.unroute(folderRoute);

  // Search, whatever the case and with wildcards, and open a result's folder.
  await page.getByRole('button', { name: 'data', exact: true }).click();
  await rowOf(hello).waitFor();
  const guide = path.join(data, 'docs', 'guide.txt');
  await page.getByLabel('Search in this snapshot').fill('guide');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('.results tr', { hasText: guide }).waitFor();
  // The next search's answer is held back: meanwhile the results before it
  // stay dimmed under its heading.
  let releaseSearch;
  const searchHeld = new Promise((resolve) => (releaseSearch = resolve));
  await page.route((url) => url.pathname.endsWith('/search') && url.searchParams.get('q') === 'REP*T.tx?', async (route) => {
    await searchHeld;
    await route.continue();
  }, { times: 1 });
  await page.getByLabel('Search in this snapshot').fill('REP*T.tx?');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('heading', { name: 'Found for "REP*T.tx?"' }).waitFor();
  await page.locator('.results .found.stale[aria-busy="true"]', { has: page.locator('tr', { hasText: guide }) }).waitFor();
  releaseSearch();
  await page.locator('.results tr', { hasText: report }).waitFor();
  assert.equal(await page.locator('.results .stale').count(), 0, 'the answered search stays dimmed');
  assert.equal(await page.locator('.results tbody tr').count(), 1, 'the search found more than the report');
  await shot('12c-search');
  await page.getByLabel(`Open the folder of ${report}`).click();
  await page.locator(`.entries-table tr.focus[data-path="${report}"]`).waitFor();

  // A download through the page's link holds the file's bytes.
  const fetched = async (link) => {
    const [d] = await Promise.all([page.waitForEvent('download'), link.click()]);
    const file = await d.path();
    assert.ok(file, 'the download failed: ' + (await d.failure()));
    return fs.readFileSync(file, 'utf8');
  };
  assert.equal(await fetched(rowOf(report).getByLabel(`Download ${report}`)), fs.readFileSync(report, 'utf8'), 'the downloaded file differs');

  // The changed file's versions, newest first; the older one opens in its
  // own run's snapshot and downloads as it was then.
  await rowOf(report).getByRole('button', { name: `Versions of ${report}` }).click();
  const versions = page.locator('.versions li');
  await versions.nth(1).waitFor();
  assert.deepEqual(await versions.evaluateAll((l) => l.map((v) => v.dataset.task)), [taskId, older], 'the versions are not newest first');
  await versions.first().locator('.badge', { hasText: /^changed$/ }).waitFor();
  await shot('12d-versions');
  await page.getByRole('button', { name: `Open the version of run ${older}` }).click();
  await page.getByRole('heading', { name: `Files of run ${older}` }).waitFor();
  await page.locator(`.entries-table tr.focus[data-path="${report}"]`).waitFor();
  assert.equal(await fetched(page.locator('.focusbar').getByLabel(`Download ${report}`)), reportFirst, 'the older version downloads other bytes');
  await page.goBack();
  await page.getByRole('heading', { name: `Files of run ${taskId}` }).waitFor();

  // Tick a folder (after a file, ticked in another folder and unticked from
  // a search: the selection follows), and restore it.
  await page.getByRole('button', { name: 'data', exact: true }).click();
  await page.getByLabel(`Select ${hello}`).check();
  const docs = path.join(data, 'docs');
  await page.getByLabel(`Select ${docs}`).check();
  await page.getByText('2 selected').waitFor();
  await page.getByLabel('Search in this snapshot').fill('hello');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('.results').getByLabel(`Select ${hello}`).uncheck();
  await page.getByText('1 selected').waitFor();
  await page.getByRole('button', { name: 'Back to the folder' }).click();
  assert.ok(await page.getByLabel(`Select ${docs}`).isChecked(), 'the ticked folder lost its tick');
  await page.getByRole('button', { name: 'Restore…' }).click();
  // A folder that isn't a full path is refused before anything is asked.
  await page.getByLabel('Restore into folder').fill('restore-out');
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.locator('.modal .problem', { hasText: 'full path' }).waitFor();
  assert.equal(await page.locator('.outcome').innerText(), '', 'a restore into a relative folder was started');
  // The target, made empty beforehand, is picked with the folder picker.
  const target = path.join(tmp, 'restored');
  fs.mkdirSync(target);
  await page.getByRole('button', { name: 'Browse…' }).click();
  await page.getByLabel('Folder path').fill(tmp);
  await page.getByRole('button', { name: 'Open', exact: true }).click();
  await page.locator(`.entry[data-abs="${target}"]`).click();
  await until('the target to open', async () => (await page.getByLabel('Folder path').inputValue()) === target);
  await page.getByRole('button', { name: /Choose this folder/ }).click();
  assert.equal(await page.getByLabel('Restore into folder').inputValue(), target);
  // The dialog says where the folder lands: the target joined with its path.
  await page.locator('.lands li', { hasText: target + docs }).waitFor();
  assert.equal(await page.locator('.lands li').count(), 1);
  await shot('13-restore-dialog');
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.locator('.outcome .ok [data-original="恢复成功"]', { hasText: 'Restored.' }).waitFor({ timeout: 120_000 });
  await page.locator('.landing', { hasText: 'were restored to' }).locator('.lands li', { hasText: target + docs }).waitFor();
  await shot('13b-restored');
  for (const f of [report, path.join(docs, 'guide.txt')]) assert.equal(fs.readFileSync(path.join(target, f), 'utf8'), fs.readFileSync(f, 'utf8'), 'restored differently: ' + f);
  for (const f of [hello, path.join(data, 'notes', 'todo.txt')]) assert.ok(!fs.existsSync(path.join(target, f)), 'an entry that was not ticked was restored: ' + f);
  // A failed restore shows the reason the agent gives beside its message.
  const reason = 'mkdir /proc/tmp: no such file or directory';
  await push('restore', { task_id: Number(taskId), status: 'fail', progress: 100, msg: '恢复失败', detail: reason });
  await page.locator('.outcome .bad', { hasText: 'The restore failed' }).waitFor();
  await page.locator('.outcome .detail', { hasText: reason }).waitFor();
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  await watchAndStopRestore({ page, call, shot, tmp, data, taskId });

  // Delete the runs.
  await page.getByRole('button', { name: /Back/ }).click();
  for (const id of [taskId, older]) {
    await page.locator(`tr[data-task="${id}"]`).getByRole('button', { name: 'Delete' }).click();
    await page.locator(`tr[data-task="${id}"]`).waitFor({ state: 'detached' });
  }
  await page.getByText('No runs yet.').waitFor();
  await shot('14-run-deleted');

  // The other screens, the phone width and the other language.
  await page.getByRole('link', { name: 'Devices' }).click();
  await page.locator('.badge', { hasText: 'this host' }).waitFor();
  await shot('15-devices');
  await page.getByRole('link', { name: 'Update' }).click();
  await page.getByRole('button', { name: 'Check for a newer version' }).click();
  await page.locator('.problem, p:has-text("up to date"), p:has-text("newer client")').first().waitFor();
  await shot('16-update');
  // The install is offered for a newer version only; a failed update shows
  // as a failure, in the page's language.
  const current = (await call('GET', '/v1/info')).data.client_version;
  const checkAnswers = async (version) => {
    await page.unroute('**/v1/update/check*');
    await page.route('**/v1/update/check*', (route) =>
      route.fulfill({ json: { errcode: 0, errmsg: '', data: { version_number: version, package_url: `https://example.invalid/korvanest-${version}.tar.gz` } } }),
    );
    await page.getByRole('button', { name: 'Check for a newer version' }).click();
    await until('the checked version', async () => (await page.locator('.facts dd').nth(1).innerText()) === version);
  };
  await checkAnswers(current);
  await page.getByText('This client is up to date.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Download and install' }).count(), 0, 'an install is offered for the version already running');
  await checkAnswers('999.0.0');
  await page.getByRole('button', { name: 'Download and install' }).waitFor();
  await page.unroute('**/v1/update/check*');
  await push('update', { status: 'fail', progress: 100, msg: '最新版本安装包下载失败' });
  const failedBar = page.locator('.update-run.fail .bar > div');
  await failedBar.waitFor();
  const [barColour, errorColour] = await failedBar.evaluate((bar) => {
    const probe = document.createElement('span');
    probe.style.background = 'var(--bad)';
    document.body.append(probe);
    const c = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return [getComputedStyle(bar).backgroundColor, c];
  });
  assert.equal(barColour, errorColour, 'a failed update is not drawn in the error colour');
  await page.locator('.update-run .runlog.bad [data-original="最新版本安装包下载失败"]', { hasText: 'The latest package could not be downloaded.' }).waitFor();
  await shot('16b-update-failed');

  // A job whose name has no spaces in it wraps instead of widening the
  // screen (made through the agent: the form takes no such name).
  const longName = 'W'.repeat(2000);
  const made = await call('POST', '/v1/job', { job_name: longName, job_type: 'file', source: [data], schedule_type: 'none' });
  assert.equal(made.errcode, 0, 'the long-named job was not made: ' + made.errmsg);
  await page.getByRole('link', { name: 'Jobs' }).click();
  await page.locator('.job h2', { hasText: longName }).waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 1280), 'a long job name widens the jobs screen');
  await page.setViewportSize({ width: 360, height: 740 });
  await card.waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'the jobs screen is wider than 360 px');
  await shot('17-jobs-360px');
  await page.setViewportSize({ width: 1280, height: 820 });
  await page.getByLabel('Language').selectOption('zh');
  await page.getByRole('heading', { name: '备份任务' }).waitFor();
  await shot('18-jobs-zh');
  await page.getByLabel('语言').selectOption('en');

  // An expired login: the next answer is 401 and the page goes to login.
  await page.evaluate(() => sessionStorage.setItem('korva.token', 'e30.e30.expired'));
  await page.reload();
  await page.locator('.notice', { hasText: 'Log in again' }).waitFor();
  await shot('19-login-expired');
  await login('demo-pass');
  await page.getByRole('heading', { name: 'Backup jobs' }).waitFor();
  await page.locator('.dot.on').waitFor();

  // The agent stops under the page: the websocket drops, the page says the
  // agent isn't answering; once it is back the old session is gone (kept
  // in memory) and the page asks for a new login.
  agent.kill('SIGKILL');
  await page.locator('.banner').waitFor();
  await page.locator('.banner', { hasText: 'not answering' }).waitFor({ timeout: 30_000 });
  await shot('20-agent-down');
  agent = await startAgent();
  await page.getByRole('button', { name: 'Reconnect now' }).click();
  await page.locator('.notice', { hasText: 'Log in again' }).waitFor({ timeout: 30_000 });
  await shot('21-agent-restarted');

  // The account server down: no code to log in with, and a way to retry.
  sandbox.kill('SIGKILL');
  await page.getByRole('button', { name: 'New code' }).click();
  await page.locator('.problem', { hasText: 'did not hand out a verification code' }).waitFor();
  await shot('22-api-server-down');

  assert.deepEqual(foreign, [], 'the page contacted another origin');
  assert.deepEqual(errors, [], 'the page threw');
  log(`screenshots in ${ART}`);
}

// A restore that runs for a while (restic reads at 2 MiB/s here): the
// dialog shows its bar, bytes and time left, says it goes on without the
// tab, shows it again after a reload, and stops it after a confirmation.
async function watchAndStopRestore({ page, call, shot, tmp, data, taskId }) {
  const target = path.join(tmp, 'restored-slow');
  for (let i = 0; i < 4; i++) await page.getByLabel(`Select ${path.join(data, `blob${i}.bin`)}`).check();
  await page.getByRole('button', { name: 'Restore…' }).click();
  await page.getByLabel('Restore into folder').fill(target);
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  const bar = page.locator('.outcome .bar[role="progressbar"]');
  await bar.waitFor({ timeout: 60_000 });
  await page.locator('.outcome .runlog', { hasText: / of .* written \(\d+ files\)/ }).waitFor();
  await page.locator('.outcome .runlog', { hasText: /about .* left/ }).waitFor({ timeout: 30_000 });
  await page.locator('.outcome', { hasText: 'goes on if you close this tab' }).waitFor();
  assert.ok(await page.getByRole('button', { name: 'Restore', exact: true }).isDisabled(), 'a second restore can be started while one runs');
  await shot('13c-restore-running');

  // The tab goes away and comes back: the restore still runs and shows so.
  await page.reload();
  await page.getByRole('heading', { name: `Files of run ${taskId}` }).waitFor();
  await page.getByRole('button', { name: 'Restore…' }).click();
  await bar.waitFor({ timeout: 30_000 });
  const before = Number(await bar.getAttribute('aria-valuenow'));
  assert.ok(before >= 1 && before <= 99, `a running restore shows ${before}%`);

  // Stop asks first, saying what stays.
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('alertdialog').getByText('Files already written stay in the target folder.').waitFor();
  await shot('13d-restore-stop-confirm');
  await page.getByRole('button', { name: 'Stop restore' }).click();
  await page.locator('.outcome .bad [data-original="恢复已取消"]', { hasText: 'The restore was stopped.' }).waitFor({ timeout: 60_000 });
  await page.locator('.outcome .detail', { hasText: 'what it wrote stays there' }).waitFor();
  await shot('13e-restore-stopped');
  const last = await call('GET', `/v1/restore/${taskId}`);
  assert.equal(last.data?.msg, '恢复已取消', 'the agent tells another end of the stopped restore: ' + JSON.stringify(last));
  const again = await call('DELETE', `/v1/restore/${taskId}`);
  assert.equal(again.errcode, 100404, 'a finished restore was stopped again: ' + JSON.stringify(again));
  await page.getByRole('button', { name: 'Close', exact: true }).click();
}

// A snapshot opened before the agent has listed it whole, on an agent of
// its own whose restic (a wrapper) holds the whole listing back until the
// test lets it go; the listing of the one folder asked runs as it is. The
// folder's rows come at once with its folders' totals as "…" (the agent
// says complete: false), a size sort and a search say how far the listing
// is, and once it is there the totals fill in without a reload.
async function firstOpenWhileListing() {
  const dir = path.join(tmp, 'first-open');
  const data = path.join(dir, 'data');
  fs.mkdirSync(path.join(data, 'small'), { recursive: true });
  fs.mkdirSync(path.join(data, 'large'), { recursive: true });
  fs.writeFileSync(path.join(data, 'small', 'x.txt'), 'x');
  fs.writeFileSync(path.join(data, 'large', 'y.txt'), 'y'.repeat(5000));
  fs.writeFileSync(path.join(data, 'top.txt'), 'top');
  const real = (process.env.PATH || '').split(':').map((d) => path.join(d, 'restic')).find((f) => fs.existsSync(f));
  assert.ok(real, 'no restic on the PATH');
  const release = path.join(dir, 'release');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'restic'),
    [
      '#!/bin/bash',
      'operands=0; after=0',
      'for a in "$@"; do [ $after = 1 ] && operands=$((operands+1)); [ "$a" = -- ] && after=1; done',
      // The whole listing: "ls" of the snapshot alone.
      `if [ "$1" = ls ] && [ $operands = 1 ]; then for i in $(seq 1800); do [ -e '${release}' ] && break; sleep 0.1; done; fi`,
      `exec '${real}' "$@"`,
      '',
    ].join('\n'),
    { mode: 0o755 },
  );

  const sandbox = start(path.join(BUILD, 'korva-sandbox'), ['--listen', '127.0.0.1:0', '--password', 'demo-pass', '--repo', path.join(dir, 'repo'), '--repo-password', 'repo-pass'], { cwd: dir });
  const api = await until('the sandbox', () => sandbox.out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)?.[1], 30_000);
  const port = await freePort();
  const install = path.join(dir, 'install');
  fs.mkdirSync(path.join(install, 'conf'), { recursive: true });
  fs.cpSync(DIST, path.join(install, 'static'), { recursive: true });
  fs.writeFileSync(path.join(install, 'conf', 'conf.ini'), `[http]\nlisten = 127.0.0.1:${port}\nenv = pro\n[server]\napi-server = ${api}\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\n`);
  fs.mkdirSync(path.join(dir, 'tmp'));
  const origin = `http://127.0.0.1:${port}`;
  const env = { ...process.env, PATH: bin + ':' + process.env.PATH, TMPDIR: path.join(dir, 'tmp'), XDG_CONFIG_HOME: path.join(dir, 'xdg') };
  delete env.KORVANEST_JWT_SECRET;
  delete env.KORVANEST_SESSION_SECRET;
  delete env.KORVANEST_REPO_AES_KEY;
  const agent = start(path.join(BUILD, 'korvanest'), ['-config', 'conf/conf.ini'], { cwd: install, env });
  await until('the console', async () => {
    try {
      await fetch(origin + '/v1/device/status');
      return true;
    } catch {
      return agent.exitCode !== null ? Promise.reject(new Error('agent ended: ' + agent.out)) : false;
    }
  }, 30_000);

  const ctx = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(20_000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const call = (method, route, body) =>
    page.evaluate(
      async ([method, route, body]) => {
        const r = await fetch(route, {
          method,
          headers: { Authorization: 'Bearer ' + sessionStorage.getItem('korva.token'), 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        return r.json();
      },
      [method, route, body],
    );
  await page.goto(origin + '/');
  await until('a captcha', async () => !/^…?$/.test((await page.locator('.captcha-shown').innerText()).trim()));
  await page.getByLabel('User name').fill('demo');
  await page.getByLabel('Password', { exact: true }).fill('demo-pass');
  await page.getByLabel('Verification code').fill((await page.locator('.captcha-shown').innerText()).trim());
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('button', { name: 'Bind this host' }).click();
  await page.locator('.badge', { hasText: 'Bound' }).waitFor({ timeout: 60_000 });

  const made = await call('POST', '/v1/job', { job_name: 'First open', job_type: 'file', source: [data], schedule_type: 'none' });
  assert.equal(made.errcode, 0, 'the job was not made: ' + made.errmsg);
  const jobId = (await call('GET', '/v1/jobs?page=1&per_page=50')).data.find((j) => j.job_name === 'First open')?.id;
  assert.ok(jobId, 'the job is not listed');
  const ran = await call('POST', `/v1/job/${jobId}/run`);
  assert.equal(ran.errcode, 0, 'the job did not run: ' + ran.errmsg);
  const run = await until('the run', async () => {
    const l = (await call('GET', `/v1/job/${jobId}/tasks?page=1&per_page=10`)).data;
    const r = l?.data?.[0];
    if (r?.status === 'fail') throw new Error('the run failed: ' + JSON.stringify(r));
    return r?.status === 'success' && r.snapshot_hash ? r : null;
  }, 180_000, 250);

  // The folder, before the listing: rows at once, folders' totals "…".
  await page.goto(origin + `/#/task/${run.task_id}/files/${encodeURIComponent(data)}`);
  const rowOf = (p) => page.locator(`.entries-table tr[data-path="${p}"]`);
  await rowOf(path.join(data, 'top.txt')).waitFor();
  await rowOf(path.join(data, 'large')).locator('.counting').first().waitFor();
  const folderUrl = (sort) => `/v1/snapshot/${run.snapshot_hash}/folder?path=${encodeURIComponent(data)}&sort=${sort}`;
  const early = (await call('GET', folderUrl('size'))).data;
  assert.equal(early.complete, false, 'the agent answered the folder before its listing complete: ' + JSON.stringify(early));
  assert.deepEqual(early.entries.slice(0, 2).map((e) => [e.name, e.files, e.bytes]), [['large', null, null], ['small', null, null]]);
  await page.evaluate(() => (window.notReloaded = true));
  await page.getByLabel('Sort by').selectOption('size');
  await page.locator('.listing-progress', { hasText: /Listing the snapshot: \d+ entries so far/ }).waitFor();
  await page.screenshot({ path: path.join(ART, '23a-first-open-folder.png') });
  await page.getByLabel('Search in this snapshot').fill('y.txt');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('.results', { hasText: /Listing the snapshot: \d+ entries so far/ }).waitFor();
  await page.screenshot({ path: path.join(ART, '23b-first-open-search.png') });

  // The listing let go: the search answers, the totals fill in in place.
  fs.writeFileSync(release, '');
  await page.locator('.results', { hasText: '1 found' }).waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: 'Back to the folder' }).click();
  const large = rowOf(path.join(data, 'large')).locator('td.num');
  await until('the totals', async () => /4\.88 KiB/.test(await large.innerText()), 60_000, 100);
  assert.equal(await rowOf(path.join(data, 'small')).locator('.counting').count(), 0, 'a total is still "…"');
  assert.ok(await page.evaluate(() => window.notReloaded), 'the page was loaded again');
  const late = (await call('GET', folderUrl('size'))).data;
  assert.equal(late.complete, true, 'the folder is not complete after the listing: ' + JSON.stringify(late));
  assert.deepEqual(late.entries.slice(0, 2).map((e) => [e.name, e.files, e.bytes]), [['large', 1, 5000], ['small', 1, 1]]);
  await page.screenshot({ path: path.join(ART, '24-first-open-complete.png') });
  assert.deepEqual(errors, [], 'the page threw');
  await ctx.close();
  agent.kill('SIGKILL');
  sandbox.kill('SIGKILL');
}

try {
  await main();
  log('a snapshot opened while it is listed');
  await firstOpenWhileListing();
  clearTimeout(overall);
  await cleanup();
  console.log('[browser-e2e] 1 passed, 0 failed');
  process.exit(0);
} catch (e) {
  clearTimeout(overall);
  console.error('[browser-e2e] FAILED:', e?.stack || e);
  for (const c of children) if (c.out) console.error('--- output of', c.spawnargs[0], '---\n' + c.out.slice(-4000));
  await cleanup();
  console.log('[browser-e2e] 0 passed, 1 failed');
  process.exit(1);
}
