// boardstation in a real browser (Debian's chromium driven by puppeteer-core) over simulated
// boards' sandboxed consoles.
//
//     node station_test.mjs BOARDSTATION SIMBOARD TMPDIR CASE
//
// CASE: line      four boards (healthy, flat battery, no backlight, healthy), four serials
//                 typed, the LED and LCD questions answered by clicking (one No), a reload and a
//                 second tab mid-run; the page against the records the database holds
//       faults    a console that goes away mid-run, the same serial in two slots, the station
//                 killed mid-run and started again
//       damaged   a console that sends a damaged record frame
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [BOARDSTATION, SIMBOARD, TMP, CASE] = process.argv.slice(2);
const started = []; // every process started, ended at the exit
let failed = 0;

function fail(what) {
  failed++;
  console.log('FAIL: ' + what);
}
function check(ok, what) {
  if (!ok) fail(what);
}
function equal(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) fail(`${what}:\n  got  ${g}\n  want ${w}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, predicate, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// A child that dies with this process (the kernel's parent-death signal, set by setpriv).
function start(argv, log) {
  const out = fs.openSync(log, 'a');
  const child = spawn('/usr/bin/setpriv', ['--pdeathsig', 'TERM', '--', ...argv],
                      {stdio: ['ignore', out, out]});
  fs.closeSync(out);
  started.push(child);
  child.exited = new Promise((r) => child.on('exit', () => r()));
  return child;
}
async function end(child, signal = 'SIGTERM') {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  await child.exited;
}

async function board(folder, name, scenario) {
  const link = path.join(folder, name);
  const child = start([SIMBOARD, '--console', link, '--scenario', scenario],
                      path.join(folder, name + '.log'));
  await until('the console ' + link, () => fs.existsSync(link), 120);
  return child;
}

async function station(folder, slots, tests) {
  const conf = path.join(folder, 'station.conf');
  fs.writeFileSync(conf, ['station line1-a', 'db ' + path.join(folder, 'line.db'),
                          'tests ' + tests, ...slots.map(([n, c]) => `slot ${n} ${c}`)]
    .join('\n') + '\n');
  const log = path.join(folder, 'station.log');
  fs.writeFileSync(log, '');
  const child = start([BOARDSTATION, '--config', conf, '--listen', '127.0.0.1:0'], log);
  const line = await until('the station\'s start', () => {
    const m = /serving (http:\/\/127\.0\.0\.1:\d+\/)/.exec(fs.readFileSync(log, 'utf8'));
    return m && m[1];
  }, 30);
  child.url = line;
  return child;
}

// The database's records: board, verdicts and reasons, by python3's sqlite3.
function records(db) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
out = {}
for rid, dut in db.execute("SELECT id, dut FROM records ORDER BY dut"):
    tests = db.execute("SELECT name, verdict, reason FROM tests WHERE record_id = ? ORDER BY number", (rid,)).fetchall()
    out.setdefault(dut, []).append([list(t) for t in tests])
print(json.dumps(out))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, db]).toString());
}

// What the page shows of a slot.
async function slotView(page, name) {
  return page.evaluate((name) => {
    const box = document.getElementById('slot-' + name);
    if (!box) return null;
    const q = box.querySelector('.question p');
    return {
      state: box.dataset.state,
      tests: [...box.querySelectorAll('tr')].map((r) => [r.dataset.test,
        r.querySelector('.v').textContent, r.querySelector('.reason').textContent]),
      question: q ? q.textContent : null,
      verdict: (box.querySelector('.verdict') || {}).textContent || null,
      reasons: [...box.querySelectorAll('.reasons li')].map((l) => l.textContent),
      message: (box.querySelector('.message') || {}).textContent || null,
      error: (box.querySelector('.error') || {}).textContent || null,
    };
  }, name);
}

async function typeSerial(page, slot, serial) {
  const input = await until('slot ' + slot + '\'s serial field',
    () => page.$(`#slot-${slot} input[name=serial]`), 120);
  await input.click();
  await page.keyboard.type(serial);
  await page.keyboard.press('Enter');
}

async function browser(folder) {
  const b = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', headless: true, protocolTimeout: 60000,
    userDataDir: path.join(folder, 'profile'),
    args: ['--no-sandbox', '--disable-gpu', '--no-proxy-server', '--window-size=1400,1000'],
  });
  return b;
}

async function openPage(b, url) {
  const page = await b.newPage();
  await page.setViewport({width: 1400, height: 1000});
  page.consoleMessages = [];
  page.on('console', (m) => page.consoleMessages.push(m.text()));
  page.on('pageerror', (e) => page.consoleMessages.push(String(e)));
  page.requests = [];
  page.on('request', (r) => page.requests.push(r.url()));
  await page.goto(url);
  return page;
}

// Answers each question that shows: yes, but `no` for [slot, test].
async function answerAll(page, slots, no, onQuestion = async () => {}) {
  const answered = new Set();
  await until('every slot done', async () => {
    let done = 0;
    for (const s of slots) {
      const v = await slotView(page, s);
      if (v && v.state === 'done') done++;
      if (v && v.question && !answered.has(s + v.question)) {
        await onQuestion(s, v);
        const test = v.question.split(':')[0];
        const button = no.some(([ns, nt]) => ns === s && nt === test) ? 'no' : 'yes';
        const el = await page.$(`#slot-${s} .question button.${button}`);
        if (el) {
          await el.click();
          answered.add(s + v.question);
        }
      }
    }
    return done === slots.length;
  }, 240);
  return answered;
}

const TESTS = 'BATTERY BACKLIGHT LED LCD';

async function caseLine(folder) {
  const scenarios = [['1', 'healthy'], ['2', 'flat-battery'], ['3', 'no-backlight'], ['4', 'healthy']];
  const boards = await Promise.all(scenarios.map(([n, s]) => board(folder, 'console-' + n, s)));
  const st = await station(folder, scenarios.map(([n]) => [n, path.join(folder, 'console-' + n)]), TESTS);
  const b = await browser(folder);
  try {
    const page = await openPage(b, st.url);
    const serials = {1: 'SN1001', 2: 'SN1002', 3: 'SN1003', 4: 'SN1004'};
    for (const [n] of scenarios) await typeSerial(page, n, serials[n]);
    let reloaded = false, second = null;
    await answerAll(page, ['1', '2', '3', '4'], [['4', 'LED']], async (slot, v) => {
      if (reloaded) return;
      reloaded = true;
      // Mid-run: a reload shows the same question; a second tab shows the same slots.
      const before = await slotView(page, slot);
      await page.reload();
      await until('the page after its reload', () => slotView(page, slot));
      equal((await slotView(page, slot)).question, before.question, 'the question after a reload');
      second = await openPage(b, st.url);
      await until('the second tab', () => slotView(second, slot));
      for (const s of ['1', '2', '3', '4']) {
        const [a, c] = [await slotView(page, s), await slotView(second, s)];
        equal([c.state, c.question, c.tests.map((t) => t[0])], [a.state, a.question, a.tests.map((t) => t[0])],
              'the second tab, slot ' + s);
      }
      // A tab in the background is not drawn: the first comes to the front for its clicks.
      await page.bringToFront();
    });
    const db = records(path.join(folder, 'line.db'));
    equal(Object.keys(db).sort(), Object.values(serials), 'the database\'s boards');
    const want = {
      1: ['pass', []], 2: ['fail', ['BATTERY']], 3: ['fail', ['BACKLIGHT']], 4: ['fail', ['LED']],
    };
    for (const [n] of scenarios) {
      const v = await slotView(page, n);
      const rec = (db[serials[n]] || [[]])[0];
      equal(v.tests.map((t) => [t[0], t[1], t[2]]), rec.map(([name, verdict, reason]) => [name, verdict, reason]),
            `slot ${n}: the page's tests against the record`);
      equal([v.verdict, rec.filter((t) => t[1] !== 'pass' && t[1] !== 'skip').map((t) => t[0])],
            [want[n][0].toUpperCase(), want[n][1]], `slot ${n}: the verdict`);
      equal(v.reasons, rec.filter((t) => t[1] === 'fail').map((t) => t[0] + ': ' + t[2]),
            `slot ${n}: the reasons`);
    }
    equal((db.SN1004[0][2] || [])[2], 'the operator answered no', 'slot 4: LED\'s reason');
    check(/^battery \d+ mV outside 3300\.\.4250 mV$/.test((db.SN1002[0][0] || [])[2]),
          'slot 2: BATTERY\'s reason: ' + JSON.stringify(db.SN1002[0][0]));
    const shift = await page.$eval('#shift', (e) => e.textContent);
    check(shift.includes('tested 4') && shift.includes('passed 1') && shift.includes('first-pass yield 25%'),
          'the shift\'s counters: ' + shift);
    // The report link serves the board's page from the database.
    const report = await b.newPage();
    await report.goto(st.url + 'report/SN1002');
    check((await report.content()).includes('SN1002'), 'the board\'s report');
    await report.close();
    await page.bringToFront();
    // Nothing came from elsewhere, nothing went wrong in the page.
    for (const p of [page, second]) {
      check(p.requests.every((u) => u.startsWith(st.url)), 'requests elsewhere: ' + p.requests);
      equal(p.consoleMessages, [], 'the page\'s console');
    }
    if (process.env.STATION_SCREENSHOT) await page.screenshot({path: process.env.STATION_SCREENSHOT});
  } finally {
    await b.close();
    await end(st);
    await Promise.all(boards.map((c) => end(c)));
  }
}

async function main() {
  fs.mkdirSync(TMP, {recursive: true});
  const folder = fs.mkdtempSync(path.join(TMP, CASE + '.'));
  try {
    await {line: caseLine, faults: caseFaults, damaged: caseDamaged}[CASE](folder);
  } catch (e) {
    fail(String(e.stack || e));
    for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.log')))
      console.log(`--- ${name}\n` + fs.readFileSync(path.join(folder, name), 'utf8').slice(-3000));
  } finally {
    for (const c of started) await end(c);
    fs.rmSync(folder, {recursive: true, force: true});
  }
  console.log(`${failed ? 0 : 1} passed, ${failed ? 1 : 0} failed`);
  process.exit(failed ? 1 : 0);
}

async function caseFaults(folder) {
  const boards = [await board(folder, 'console-1', 'healthy'), await board(folder, 'console-2', 'healthy')];
  const slots = [['1', path.join(folder, 'console-1')], ['2', path.join(folder, 'console-2')]];
  let st = await station(folder, slots, 'BATTERY LED');
  const b = await browser(folder);
  const db = path.join(folder, 'line.db');
  try {
    let page = await openPage(b, st.url);
    // The same serial in two slots at once is refused, on the slot that asked.
    await typeSerial(page, '1', 'SN2001');
    await until('slot 1 running', async () => (await slotView(page, '1')).state === 'running');
    await typeSerial(page, '2', 'SN2001');
    await until('slot 2\'s refusal', async () => (await slotView(page, '2')).error, 30);
    equal((await slotView(page, '2')).error, 'SN2001 is being tested in slot 1',
          'the same serial in two slots');
    equal((await slotView(page, '2')).state, 'ready', 'slot 2 after the refusal');
    await typeSerial(page, '2', 'SN2002');
    // Slot 2's console goes away mid-run (its simboard killed at its question).
    await until('slot 2\'s question', async () => (await slotView(page, '2')).question, 120);
    await end(boards[1], 'SIGKILL');
    await until('slot 2 lost', async () => (await slotView(page, '2')).state === 'lost', 30);
    const lost = await slotView(page, '2');
    check(/^the console went away during the run \(.*\): no record from SN2002$/.test(lost.message),
          'slot 2\'s message: ' + lost.message);
    equal(lost.question, null, 'slot 2\'s question after its console went away');
    await answerAll(page, ['1'], []);
    let kept = records(db);
    equal(kept, {SN2001: [[['BATTERY', 'pass', ''], ['LED', 'pass', '']]]},
          'the database after a console went away');

    // The station killed mid-run (at slot 1's question) and started again: nothing kept is
    // lost, and the record of the board that was running comes in when its run ends (LED
    // without an answer).
    await typeSerial(page, '1', 'SN2003');
    await until('slot 1\'s question', async () => (await slotView(page, '1')).question, 120);
    await end(st, 'SIGKILL');
    equal(records(db), kept, 'the database after the station was killed');
    // The killed simboard left its console's link (its next start would remove it): gone, so
    // that its pty's number, which another program may have now, is not opened.
    fs.rmSync(slots[1][1], {force: true});
    st = await station(folder, slots, 'BATTERY LED');
    await page.close();
    page = await openPage(b, st.url);
    await until('SN2003\'s record', async () => ((await slotView(page, '1')) || {}).state === 'done', 90);
    kept = records(db);
    equal(kept.SN2001, [[['BATTERY', 'pass', ''], ['LED', 'pass', '']]], 'SN2001 after the restart');
    equal(kept.SN2003, [[['BATTERY', 'pass', ''],
                         ['LED', 'fail', 'no answer from the operator within 30 seconds']]],
          'SN2003, which ran through the restart');
    const v = await slotView(page, '1');
    equal([v.verdict, v.reasons], ['FAIL', ['LED: no answer from the operator within 30 seconds']],
          'slot 1 after the restart');
    await until('slot 2 without its console', async () => ((await slotView(page, '2')) || {}).state === 'lost', 30);
    check(((await slotView(page, '2')).message || '') === 'no console: No such file or directory',
          'slot 2 after the restart: ' + JSON.stringify(await slotView(page, '2')));
  } finally {
    await b.close();
    await end(st);
    await Promise.all(boards.map((c) => end(c)));
  }
}

async function caseDamaged(folder) {
  const link = path.join(folder, 'console-1');
  const fake = start(['/usr/bin/python3', path.join(path.dirname(process.argv[1]), 'fake_console.py'), link],
                     path.join(folder, 'fake.log'));
  await until('the stand-in console', () => fs.existsSync(link), 30);
  const st = await station(folder, [['1', link]], 'BATTERY');
  const b = await browser(folder);
  try {
    const page = await openPage(b, st.url);
    await typeSerial(page, '1', 'SN3001');
    await until('slot 1 done', async () => (await slotView(page, '1')).state === 'done', 60);
    const v = await slotView(page, '1');
    check(/^the record from the console is damaged \(crc32 [0-9a-f]{8} where [0-9a-f]{8} was sent\): not kept$/
            .test(v.message || ''), 'the damaged frame\'s message: ' + v.message);
    equal(v.verdict, 'FAIL', 'the damaged frame\'s verdict');
    equal(records(path.join(folder, 'line.db')), {}, 'the database after a damaged frame');
  } finally {
    await b.close();
    await end(st);
    await end(fake);
  }
}

main();
