// The line view in chromium, against `pelmora-cli serve` on a database a
// real station fills over pseudo-terminals (scripts/browser-test.sh starts
// them and passes what it started through the environment).
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';

const env = process.env;
const require = createRequire(env.PELMORA_NODE_DIR + '/');
const puppeteer = require('puppeteer-core');

const url = env.PELMORA_URL;            // the serve under test
const db = env.PELMORA_DB_FILE;
const goodSims = env.PELMORA_GOOD_SIMS.split(' ').map(Number);  // pids: devices that program
const badSim = Number(env.PELMORA_BAD_SIM);                     // pid: a device whose writes are spoilt
const failures = [];
const check = (ok, what) => {
  console.log((ok ? 'PASS ' : 'FAIL ') + what);
  if (!ok) failures.push(what);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sql(query) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', '-json', db, query], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('sqlite3: ' + r.stderr);
  return r.stdout.trim() ? JSON.parse(r.stdout) : [];
}

const browser = await puppeteer.launch({
  executablePath: env.PELMORA_CHROMIUM,
  headless: true,
  args: (process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []).concat(['--disable-gpu', '--no-first-run']),
});
let exitCode = 1;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1366, height: 768 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  let navigations = 0;
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) navigations += 1; });
  await page.goto(url, { waitUntil: 'networkidle0' });
  await page.evaluate(() => { window.__loadedOnce = true; });
  check(await page.$('#tiles') !== null, 'the page loads from serve alone');

  // The devices come on; each record must reach its tile within 2 s of
  // its commit (first seen in the database), without a reload.
  for (const pid of [...goodSims, badSim]) process.kill(pid, 'SIGUSR1');
  const seen = new Map();   // id -> {dbAt, pageAt, record}
  const deadline = Date.now() + 90000;
  while (Date.now() < deadline) {
    const now = Date.now();
    for (const r of sql("SELECT id, port, result, serial_after AS serial, unit_id AS unit, reason FROM trace_records WHERE result <> 'in progress'")) {
      if (!seen.has(r.id)) seen.set(r.id, { dbAt: now, pageAt: null, record: r });
    }
    const tiles = await page.$$eval('.tile', (els) => els.map((t) => ({
      port: t.dataset.port, cls: t.className, text: t.textContent })));
    const at = Date.now();
    for (const s of seen.values()) {
      if (s.pageAt !== null) continue;
      const t = tiles.find((x) => x.port === s.record.port);
      if (t && t.cls.includes(s.record.result === 'programmed' ? 'programmed' : 'failed') &&
          (!s.record.serial || t.text.includes(s.record.serial))) s.pageAt = at;
    }
    const done = [...seen.values()].filter((s) => s.pageAt !== null);
    if (done.length >= goodSims.length + 1) break;
    await sleep(100);
  }
  const records = [...seen.values()];
  const programmed = records.filter((s) => s.record.result === 'programmed');
  const failed = records.filter((s) => s.record.result === 'failed');
  check(programmed.length === goodSims.length && programmed.every((s) => s.record.serial),
        `${goodSims.length} devices programmed with serials (${programmed.map((s) => s.record.serial).join(', ')})`);
  for (const s of records) {
    const lag = s.pageAt === null ? Infinity : s.pageAt - s.dbAt;
    check(lag <= 2000, `${s.record.port}: tile shows "${s.record.result}" ${s.record.serial || ''} ${lag} ms after the commit`);
  }
  check(failed.length === 1, 'the spoilt device failed');
  if (failed.length === 1) {
    const f = failed[0].record;
    const tileText = await page.$$eval('.tile', (els, port) => {
      const t = els.find((e) => e.dataset.port === port);
      return t ? t.textContent : '';
    }, f.port);
    check(!!f.reason && tileText.includes(f.reason), `the failing tile shows its reason ${f.reason}`);
    const bars = await page.$$eval('#reasons svg text', (els) => els.map((e) => e.textContent));
    check(bars.includes(f.reason), `the failure bars name ${f.reason} (${bars.join(' ')})`);
  }
  check(navigations === 1 && await page.evaluate(() => window.__loadedOnce === true), 'no reload happened');

  await sleep(500);
  await page.screenshot({ path: env.PELMORA_SCREENSHOT });
  console.log('screenshot: ' + env.PELMORA_SCREENSHOT);

  // The search box finds a board's story by its serial number.
  if (programmed.length) {
    const serial = programmed[0].record.serial;
    await page.type('#search-id', serial);
    await page.click('#search button');
    await page.waitForFunction(() => !document.getElementById('board').hidden, { timeout: 5000 });
    const rows = await page.$$eval('#board-table tbody tr', (trs) => trs.map((tr) => tr.textContent));
    check(rows.length >= 1 && rows.every((r) => r.includes(serial)) && /[0-9a-f]{64}/i.test(rows[0]),
          `the search box shows board ${serial}: ${rows.length} attempt(s) with the firmware's SHA-256`);
  }

  // Markup in a record stays text and runs nothing.
  const evil = '<script>window.__xss=1</script><img src=x onerror="window.__xss=2">';
  const q = (t) => "'" + t.replaceAll("'", "''") + "'";
  sql(`INSERT INTO trace_records (time, port, firmware_file, result, reason_code, reason_text, reason, seconds, uid, work_order, unit_id)
       VALUES (strftime('%Y-%m-%dT%H:%M:%SZ','now'), ${q('evil ' + evil)}, ${q('fw' + evil + '.hex')}, 'failed', 0,
               ${q('note ' + evil)}, 'job-failed', 1.0, 'xss-1', ${q(evil)}, ${q('B' + evil)})`);
  await page.waitForFunction((p) => [...document.querySelectorAll('.tile')].some((t) => t.dataset.port === p),
                             { timeout: 5000 }, 'evil ' + evil);
  await sleep(300);
  const xss = await page.evaluate(() => ({
    ran: window.__xss,
    imgs: document.querySelectorAll('main img').length,
    scripts: document.querySelectorAll('main script').length,
    tile: [...document.querySelectorAll('.tile')].map((t) => t.textContent).join('\n'),
    table: document.querySelector('#records').textContent,
  }));
  check(xss.ran === undefined && xss.imgs === 0 && xss.scripts === 0, 'no script of a record ran, no element was made from it');
  check(xss.tile.includes('note ' + evil) && xss.table.includes('fw' + evil + '.hex'),
        'the markup shows as text on the tile and in the table');
  check(pageErrors.length === 0, 'no error on the page' + (pageErrors.length ? ': ' + pageErrors.join('; ') : ''));

  // Another address than loopback: refused without a token; with one, a
  // request without it gets 401 and the page opened once with it works.
  const port2 = Number(env.PELMORA_PORT2);
  const refused = spawnSync(env.PELMORA_CLI, ['serve', '--db', db, '--listen', `0.0.0.0:${port2}`], { encoding: 'utf8', timeout: 10000 });
  check(refused.status !== 0 && /--token-file/.test(refused.stderr), 'serve on 0.0.0.0 without a token is refused');
  const tokenFile = env.PELMORA_WORK + '/token';
  const token = 'line-token-' + Math.random().toString(36).slice(2) + 'abcdef';
  writeFileSync(tokenFile, token + '\n');
  const guarded = spawn(env.PELMORA_CLI, ['serve', '--db', db, '--listen', `0.0.0.0:${port2}`, '--token-file', tokenFile],
                        { stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    let up = false;
    for (let i = 0; i < 100 && !up; ++i) {
      try { await fetch(`http://127.0.0.1:${port2}/`); up = true; } catch { await sleep(100); }
    }
    const bare = await fetch(`http://127.0.0.1:${port2}/api/line`);
    check(bare.status === 401, `a request without the token gets ${bare.status}`);
    const page2 = await browser.newPage();
    await page2.goto(`http://127.0.0.1:${port2}/?token=${token}`, { waitUntil: 'networkidle0' });
    const tiles = await page2.$$eval('.tile', (els) => els.length);
    check(tiles >= goodSims.length && !page2.url().includes('token='),
          `the page opened once with ?token= works on (${tiles} tiles) and drops it from the address`);
  } finally {
    guarded.kill('SIGTERM');
  }
  exitCode = failures.length ? 1 : 0;
} catch (e) {
  console.log('FAIL ' + (e && e.stack || e));
} finally {
  await browser.close();
}
console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
process.exit(exitCode);
