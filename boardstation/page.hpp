// The station's page: plain HTML, CSS and JavaScript served by the program itself (nothing from
// elsewhere; the Content-Security-Policy allows only the page's own origin).
#pragma once

namespace station {

// Holds the operator's page as three string constants: a skeleton, its styles and its script. The
// skeleton has only empty places with fixed ids (station, shift, link, slots, offline), and the
// script fills them. Data comes in through the /events stream as one JSON state; the script keeps
// it in a variable and draws every slot from it. Control goes back as POSTs to a slot's start and
// answer paths, whose effect shows when the next event arrives. The ids and class names tie the
// three strings together, so a rename in one needs the same in the others. The script is deferred
// because it looks up those elements as it runs.
constexpr const char* page_html = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>boardstation</title>
<link rel="stylesheet" href="/station.css">
<script src="/station.js" defer></script>
</head><body>
<header><h1 id="station">boardstation</h1>
<div id="shift" aria-live="polite"></div><div id="link" class="link"></div></header>
<main id="slots"></main>
<p id="offline" hidden>The station does not answer: reconnecting...</p>
</body></html>
)html";

// The script sets the class names used here from the station's own words. A slot's box gets its
// state, or its verdict once done, and a test's row gets the test's state; a word without a rule,
// such as ready or waiting, keeps the plain look, so a slot's bar stays grey. The two-class rules
// outrank the plain .slot rule and so recolour only its top border. The serial form and the
// offline line are hidden by the hidden attribute, which works as long as no rule here gives them
// a display value.
constexpr const char* page_css = R"css(
body { font-family: sans-serif; margin: 0; background: #eef0f2; color: #111; }
header { display: flex; gap: 2em; align-items: baseline; padding: .5em 1em; background: #223;
         color: #fff; }
header h1 { font-size: 1.4em; margin: 0; }
#shift span { margin-right: 1.5em; font-size: 1.1em; }
.link a { color: #9cf; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(330px, 1fr)); gap: 1em;
       padding: 1em; }
.slot { background: #fff; border-radius: 8px; padding: .8em; border-top: 8px solid #999; }
.slot.running { border-top-color: #36c; } .slot.pass { border-top-color: #2a2; }
.slot.fail { border-top-color: #c22; } .slot.lost { border-top-color: #a0a; }
.slot h2 { margin: 0 0 .3em 0; font-size: 1.2em; display: flex; justify-content: space-between; }
.state { font-size: .8em; text-transform: uppercase; color: #555; }
.serial input { font-size: 1.2em; width: 60%; }
.serial button, .answer button { font-size: 1.1em; }
table { border-collapse: collapse; width: 100%; margin: .4em 0; }
td { padding: .15em .3em; border-bottom: 1px solid #eee; }
td.secs { white-space: nowrap; }
td.v { font-weight: bold; text-transform: uppercase; }
tr.pass td.v { color: #1a1; } tr.fail td.v, tr.timeout td.v, tr.error td.v { color: #c11; }
tr.skip td.v { color: #888; } tr.running td.v { color: #36c; }
.question { background: #ffd; border: 2px solid #cc0; padding: .5em; margin: .4em 0; }
.question p { font-size: 1.2em; margin: 0 0 .5em 0; }
.question button { font-size: 1.8em; width: 45%; padding: .4em; border-radius: 8px;
                   border: none; color: #fff; cursor: pointer; }
.question .yes { background: #2a2; } .question .no { background: #c22; margin-left: 8%; }
.instruction { color: #444; font-style: italic; }
.verdict { font-size: 2em; font-weight: bold; text-align: center; }
.verdict.pass { color: #1a1; } .verdict.fail { color: #c11; }
.reasons { color: #c11; } .message { color: #a0a; }
.error { color: #c11; }
)css";

constexpr const char* page_js = R"js('use strict';
// The page follows the station's events; each one carries the whole state.
let state = null;
let clock = 0; // the station's time minus ours
const errors = {};

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else if (k.startsWith('on')) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined)
    e.append(typeof c === 'string' ? c : c);
  return e;
}

async function post(path, body, slot) {
  try {
    const r = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                 body: JSON.stringify(body), credentials: 'same-origin'});
    const answer = await r.json();
    errors[slot] = r.ok ? '' : answer.error;
  } catch (e) {
    errors[slot] = 'the station does not answer';
  }
  draw();
}

function seconds(t) {
  if (t.state === 'running') return Math.max(0, Date.now() / 1000 + clock - t.started);
  return t.seconds;
}

// Each slot's box stays; its serial field stays (what is typed and the focus with it), and its
// body is drawn again only when the slot changed.
const boxes = {};

function slotBox(s, i) {
  let b = boxes[s.name];
  if (b) return b;
  const input = el('input', {type: 'text', 'aria-label': 'serial for slot ' + s.name,
                             placeholder: 'serial (scan or type, Enter)', name: 'serial',
                             autocomplete: 'off'});
  const go = () => { const serial = input.value.trim(); input.value = '';
                     post('/api/slots/' + i + '/start', {serial}, s.name); };
  input.onkeydown = (e) => { if (e.key === 'Enter') go(); };
  b = {title: el('span', {}), state: el('span', {class: 'state'}),
       form: el('div', {class: 'serial'}, input, ' ', el('button', {class: 'start', onclick: go}, 'Start')),
       body: el('div', {}), drawn: ''};
  b.box = el('section', {class: 'slot', id: 'slot-' + s.name, 'aria-label': 'slot ' + s.name},
             el('h2', {}, b.title, b.state), b.form, b.body);
  boxes[s.name] = b;
  return b;
}

function drawSlot(s, i) {
  const b = slotBox(s, i);
  const look = s.state === 'done' ? s.verdict || 'fail' : s.state;
  b.box.className = 'slot ' + look;
  b.box.dataset.state = s.state;
  b.title.textContent = 'Slot ' + s.name + (s.serial ? ' \u2014 ' + s.serial : '');
  b.state.textContent = s.state;
  b.form.hidden = !(s.state === 'ready' || s.state === 'done');
  const shown = JSON.stringify([s.state, s.serial, s.tests, s.question, s.instruction, s.verdict,
                                s.reasons, s.message, errors[s.name] || '']);
  if (shown === b.drawn) return b.box;
  b.drawn = shown;
  const body = [];
  if (errors[s.name]) body.push(el('p', {class: 'error', role: 'alert'}, errors[s.name]));
  if (s.question) {
    const q = s.question;
    const answer = (yes) => post('/api/slots/' + i + '/answer', {id: q.id, answer: yes ? 'yes' : 'no'},
                                 s.name);
    body.push(el('div', {class: 'question', role: 'alertdialog'},
      el('p', {}, q.test + ': ' + q.text),
      el('button', {class: 'yes', onclick: () => answer(true)}, 'Yes'),
      el('button', {class: 'no', onclick: () => answer(false)}, 'No')));
  } else if (s.instruction) {
    body.push(el('p', {class: 'instruction'}, s.instruction));
  }
  if (s.tests.length) {
    const rows = s.tests.map((t) => el('tr', {class: t.state, 'data-test': t.name},
      el('td', {}, t.name), el('td', {class: 'v'}, t.state),
      el('td', {class: 'secs'}, t.state === 'waiting' ? '' : seconds(t).toFixed(1) + ' s'),
      el('td', {class: 'reason'}, t.reason)));
    body.push(el('table', {}, el('tbody', {}, ...rows)));
  }
  if (s.state === 'done' && s.verdict)
    body.push(el('div', {class: 'verdict ' + s.verdict}, s.verdict === 'pass' ? 'PASS' : 'FAIL'));
  if (s.reasons.length)
    body.push(el('ul', {class: 'reasons'}, ...s.reasons.map((r) => el('li', {}, r))));
  if (s.message) body.push(el('p', {class: 'message'}, s.message));
  if (s.state === 'done' && s.serial)
    body.push(el('p', {}, el('a', {href: '/report/' + encodeURIComponent(s.serial),
                                   target: '_blank'}, 'report of ' + s.serial)));
  b.body.replaceChildren(...body);
  return b.box;
}

function draw() {
  if (!state) return;
  document.getElementById('station').textContent = 'boardstation \u2014 ' + state.station;
  const sh = state.shift;
  const shift = document.getElementById('shift');
  shift.replaceChildren(el('span', {id: 'tested'}, 'tested ' + sh.tested),
    el('span', {id: 'passed'}, 'passed ' + sh.passed),
    el('span', {id: 'yield'}, 'first-pass yield ' +
       (sh.first_pass_yield === null ? '\u2013' : sh.first_pass_yield + '%')),
    el('span', {}, 'since ' + sh.since));
  document.getElementById('link').replaceChildren(el('a', {href: '/report', target: '_blank'},
                                                      'the shift\u2019s report'));
  const main = document.getElementById('slots');
  state.slots.forEach((s, i) => {
    const box = drawSlot(s, i);
    if (box.parentNode !== main) main.append(box);
  });
}

function connect() {
  const events = new EventSource('/events');
  events.onmessage = (e) => {
    state = JSON.parse(e.data);
    clock = state.now - Date.now() / 1000;
    document.getElementById('offline').hidden = true;
    draw();
  };
  events.onerror = () => { document.getElementById('offline').hidden = false; };
}

connect();
// The running tests' seconds go on between events.
setInterval(() => {
  if (state && state.slots.some((s) => s.state === 'running')) {
    for (const row of document.querySelectorAll('tr.running td.secs')) {
      const slot = row.closest('section').id.slice(5);
      const s = state.slots.find((x) => x.name === slot);
      const t = s && s.tests.find((x) => x.name === row.parentNode.dataset.test);
      if (t) row.textContent = seconds(t).toFixed(1) + ' s';
    }
  }
}, 250);
)js";

} // namespace station
