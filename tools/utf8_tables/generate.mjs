// Generates the constant Unicode tables of util/utf8/internal and the
// expected data their tests check them against, from the Unicode Character
// Database packages pinned in package.json:
//
//   cd tools/utf8_tables && npm ci && node generate.mjs
//
// Writes (relative to the repository root):
//   util/utf8/internal/rune_tables.inc           rune classes and case maps (Unicode 6.1)
//   util/utf8/internal/utf8tables.cc             the UTF-8 state tables
//   util/utf8/internal/testdata/rune_expected.txt
//   util/utf8/internal/testdata/utf8tables_expected.txt
//   util/utf8/internal/utf8conversiontables.cc   case, width and kana tables
//   util/utf8/internal/testdata/utf8conversiontables_expected.txt
//
// The output depends only on the packages' data: running it again gives the
// same bytes. The build never runs it.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const outDir = path.join(root, 'util', 'utf8', 'internal');
const ucdRoot = path.join(here, 'node_modules', '@unicode');

async function ucd(version, property) {
  const file = path.join(ucdRoot, `unicode-${version}`, property, 'code-points.mjs');
  return (await import(file)).default;
}

const kMaxRune = 0x10ffff;
const kBias = 1048576;

function hex(n) {
  return n.toString(16).toUpperCase();
}

// Writes `text` to `file` (relative to the root) and says so.
function emit(file, text) {
  const full = path.join(root, file);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, text);
  console.log(`wrote ${file} (${text.length} bytes)`);
}

// Formats numbers as a C initializer body, `perLine` to a line.
function cList(values, perLine, indent = '    ') {
  const lines = [];
  for (let i = 0; i < values.length; i += perLine) {
    lines.push(indent + values.slice(i, i + perLine).join(',') + ',');
  }
  return lines.join('\n');
}

// ---------------------------------------------------------------------------
// Rune tables: each class and case map as range, alternating and singleton
// tables (searched by halving in rune.cc).

// Splits a sorted list of code points into ranges of consecutive points,
// alternating runs (c, c+2, ...; the points in between not in the set) and
// singletons.
function compressSet(points) {
  const inSet = new Set(points);
  const covered = new Set();
  const ranges = [], alternating = [], singletons = [];
  for (const c of points) {
    if (covered.has(c)) continue;
    let e = c;
    while (inSet.has(e + 1) && !covered.has(e + 1)) e++;
    if (e > c) {
      ranges.push([c, e]);
      for (let x = c; x <= e; x++) covered.add(x);
      continue;
    }
    e = c;
    while (inSet.has(e + 2) && !inSet.has(e + 1) && !covered.has(e + 2)) e += 2;
    if (e > c) {
      alternating.push([c, e]);
      for (let x = c; x <= e; x += 2) covered.add(x);
      continue;
    }
    singletons.push([c]);
    covered.add(c);
  }
  const byLow = (a, b) => a[0] - b[0];
  return { ranges: ranges.sort(byLow), alternating: alternating.sort(byLow),
           singletons: singletons.sort(byLow) };
}

// The same for a map from code point to code point: a run shares one
// difference. Differences are stored with the bias.
function compressMap(map) {
  const delta = new Map();
  for (const [c, t] of map) if (t !== c) delta.set(c, t - c);
  const points = [...delta.keys()].sort((a, b) => a - b);
  const covered = new Set();
  const ranges = [], alternating = [], singletons = [];
  for (const c of points) {
    if (covered.has(c)) continue;
    const d = delta.get(c);
    let e = c;
    while (delta.get(e + 1) === d && !covered.has(e + 1)) e++;
    if (e > c) {
      ranges.push([c, e, d + kBias]);
      for (let x = c; x <= e; x++) covered.add(x);
      continue;
    }
    e = c;
    while (delta.get(e + 2) === d && delta.get(e + 1) !== d && !covered.has(e + 2)) e += 2;
    if (e > c) {
      alternating.push([c, e, d + kBias]);
      for (let x = c; x <= e; x += 2) covered.add(x);
      continue;
    }
    singletons.push([c, d + kBias]);
    covered.add(c);
  }
  const byLow = (a, b) => a[0] - b[0];
  return { ranges: ranges.sort(byLow), alternating: alternating.sort(byLow),
           singletons: singletons.sort(byLow) };
}

function rangesOf(points) {
  const out = [];
  for (const c of points) {
    if (out.length && out[out.length - 1][1] === c - 1) out[out.length - 1][1] = c;
    else out.push([c, c]);
  }
  return out;
}

async function runeTables() {
  const v = '6.1.0';
  const lower = await ucd(v, 'Simple_Case_Mapping/Lowercase');
  const upper = await ucd(v, 'Simple_Case_Mapping/Uppercase');
  const title = await ucd(v, 'Simple_Case_Mapping/Titlecase');
  const lu = await ucd(v, 'General_Category/Uppercase_Letter');
  const ll = await ucd(v, 'General_Category/Lowercase_Letter');
  const letters = await ucd(v, 'General_Category/Letter');
  const digits = await ucd(v, 'General_Category/Decimal_Number');

  const changes = (m, c) => m.has(c) && m.get(c) !== c;
  const both = (c) => changes(lower, c) && changes(upper, c);
  const sorted = (s) => [...s].sort((a, b) => a - b);

  const space = [];
  for (const [lo, hi] of [[0x09, 0x0d], [0x20, 0x20], [0x85, 0x85], [0xa0, 0xa0],
                          [0x1680, 0x1680], [0x2000, 0x200a], [0x2028, 0x2029],
                          [0x202f, 0x202f], [0x205f, 0x205f], [0x3000, 0x3000],
                          [0xfeff, 0xfeff]]) {
    for (let c = lo; c <= hi; c++) space.push(c);
  }
  const ideographic = [];
  for (const [lo, hi] of [[0x3006, 0x3007], [0x3021, 0x3029], [0x3038, 0x303a],
                          [0x3400, 0x4db5], [0x4e00, 0x9fbb], [0xf900, 0xfa2d],
                          [0x20000, 0x2a6d6], [0x2f800, 0x2fa1d]]) {
    for (let c = lo; c <= hi; c++) ideographic.push(c);
  }
  const upperSet = new Set(lu);
  for (const c of lower.keys()) if (changes(lower, c)) upperSet.add(c);
  for (const c of [...upperSet]) if (both(c)) upperSet.delete(c);
  const lowerSet = new Set(ll);
  for (const c of upper.keys()) if (changes(upper, c)) lowerSet.add(c);
  for (const c of [...lowerSet]) if (both(c)) lowerSet.delete(c);
  lowerSet.delete(0x345);
  const titleSet = new Set();
  for (const [c, l] of lower) {
    if (l !== c && (title.has(l) ? title.get(l) : l) === c) titleSet.add(c);
  }

  const sets = [
    ['Space', sorted(space)],
    ['Digit', sorted(digits)],
    ['Ideographic', sorted(ideographic)],
    ['Letter', sorted(letters)],
    ['Upper', sorted(upperSet)],
    ['Lower', sorted(lowerSet)],
    ['Title', sorted(titleSet)],
  ];
  const maps = [['ToUpper', upper], ['ToLower', lower], ['ToTitle', title]];

  let inc = '// Generated by tools/utf8_tables/generate.mjs from the Unicode Character\n' +
            '// Database 6.1.0. Do not edit.\n' +
            '// Per class: k<Name>Ranges (low, high), k<Name>Alternating (low, high,\n' +
            '// every second point), k<Name>Singletons; per map the same as triples\n' +
            '// and pairs whose last number is the difference plus 1048576.\n';
  const table = (name, rows) => {
    const flat = rows.flat().map((n) => '0x' + hex(n));
    inc += `static const int32_t ${name}[] = {\n${flat.length ? cList(flat, 8) : '    0,'}\n};\n`;
    inc += `static const int ${name}Count = ${rows.length};\n`;
  };
  let expected = '# Expected rune classes and case maps, Unicode 6.1.0.\n' +
                 '# Generated by tools/utf8_tables/generate.mjs. Do not edit.\n' +
                 '# "set NAME" is followed by "low high" ranges of members (hex);\n' +
                 '# "map NAME" by "from to" pairs (hex) of every point it changes.\n';
  const counts = [];
  for (const [name, points] of sets) {
    const t = compressSet(points);
    table(`k${name}Ranges`, t.ranges);
    table(`k${name}Alternating`, t.alternating);
    table(`k${name}Singletons`, t.singletons);
    counts.push(`${name}: ${points.length} points, ${t.ranges.length} ranges, ` +
                `${t.alternating.length} alternating, ${t.singletons.length} singletons`);
    expected += `set ${name}\n`;
    for (const [lo, hi] of rangesOf(points)) expected += `${hex(lo)} ${hex(hi)}\n`;
  }
  for (const [name, map] of maps) {
    const t = compressMap(map);
    table(`k${name}Ranges`, t.ranges);
    table(`k${name}Alternating`, t.alternating);
    table(`k${name}Singletons`, t.singletons);
    counts.push(`${name}: ${t.ranges.length} ranges, ${t.alternating.length} alternating, ` +
                `${t.singletons.length} singletons`);
    expected += `map ${name}\n`;
    for (const c of [...map.keys()].sort((a, b) => a - b)) {
      if (map.get(c) !== c) expected += `${hex(c)} ${hex(map.get(c))}\n`;
    }
  }
  emit('util/utf8/internal/rune_tables.inc', inc);
  emit('util/utf8/internal/testdata/rune_expected.txt', expected);
  for (const line of counts) console.log('  ' + line);
}

// ---------------------------------------------------------------------------
// UTF-8 state tables.
//
// A table is a byte-level automaton over UTF-8. Its states are the prefixes
// of well-formed sequences (merged when they behave alike) plus the start
// states; each state is a row of entries indexed by the next byte. An entry
// below 240 names the next row, 240 and above are exit codes. What a table
// does with each whole character is given by a `fate` function:
//   { pass: true }            the character is accepted unchanged
//   { exit: code }            the walk stops at the character's last byte
// Bytes that cannot continue a well-formed sequence exit with 240 right
// where the sequence stops being well-formed.

const kExitBadUtf8 = 240;
const kExitDoAgain = 253;

// The bytes that may follow `prefix` (the lead byte first) in a well-formed
// sequence, as [low, high], and how many bytes the sequence has.
function nextByteRange(prefix) {
  const b0 = prefix[0];
  const len = b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  if (prefix.length === 1) {
    if (b0 === 0xe0) return [[0xa0, 0xbf], len];
    if (b0 === 0xed) return [[0x80, 0x9f], len];
    if (b0 === 0xf0) return [[0x90, 0xbf], len];
    if (b0 === 0xf4) return [[0x80, 0x8f], len];
  }
  return [[0x80, 0xbf], len];
}

function decode(bytes) {
  if (bytes.length === 2) return ((bytes[0] & 0x1f) << 6) | (bytes[1] & 0x3f);
  if (bytes.length === 3) {
    return ((bytes[0] & 0x0f) << 12) | ((bytes[1] & 0x3f) << 6) | (bytes[2] & 0x3f);
  }
  return ((bytes[0] & 0x07) << 18) | ((bytes[1] & 0x3f) << 12) |
         ((bytes[2] & 0x3f) << 6) | (bytes[3] & 0x3f);
}

// Builds the automaton of one table.
//   fate(cp)     what happens to code point cp (see above)
//   asciiRun     true: the fourth ASCII byte in a row that passes exits with
//                253, so that callers go back to their ASCII paths; the
//                start block then has four rows (0 to 3 passed bytes)
//   rowShift     8 (rows of 256 entries)
// Returns { rows: [Uint8Array], startRows, ... } with rows numbered as
// their entries name them.
function buildAutomaton({ fate, asciiRun, rowShift }) {
  if (rowShift !== 8) throw new Error('only rows of 256 entries are laid out');
  const startRows = asciiRun ? 4 : 1;
  const rows = [];          // non-start rows, by first creation
  const bySignature = new Map();
  const exitFor = (f) => (f.pass ? 0 : f.exit);

  // The row number of the state after `prefix` (rows are merged by content).
  function stateAfter(prefix) {
    const [[lo, hi], len] = nextByteRange(prefix);
    const row = new Uint8Array(256).fill(kExitBadUtf8);
    for (let b = lo; b <= hi; b++) {
      const seq = [...prefix, b];
      row[b] = seq.length === len ? exitFor(fate(decode(seq))) : stateAfter(seq);
    }
    const signature = row.join(',');
    if (!bySignature.has(signature)) {
      bySignature.set(signature, startRows + rows.length);
      rows.push(row);
    }
    return bySignature.get(signature);
  }

  const leads = new Uint8Array(256).fill(kExitBadUtf8);
  for (let b = 0xc2; b <= 0xf4; b++) leads[b] = stateAfter([b]);
  const start = [];
  for (let k = 0; k < startRows; k++) {
    const row = Uint8Array.from(leads);
    for (let b = 0; b < 0x80; b++) {
      const f = fate(b);
      if (!f.pass) row[b] = f.exit;
      else if (!asciiRun) row[b] = 0;
      else row[b] = k < 3 ? k + 1 : kExitDoAgain;
    }
    start.push(row);
  }
  const all = [...start, ...rows];
  if (all.length > 240) throw new Error(`${all.length} rows do not fit 8-bit entries`);
  return { rows: all, startRows, rowShift };
}

// Emits one table record and its arrays.
function tableSource(name, automaton, { fastLow, fastHighAdd, fastFlags, maxExpansion }) {
  const states = automaton.rows.flatMap((r) => [...r]);
  const width = 1 << automaton.rowShift;
  let s = `// ${automaton.rows.length} rows of ${width}, start block ${automaton.startRows}.\n`;
  s += `static const uint8_t k${name}States[] = {\n${cList(states, 32)}\n};\n`;
  s += `static const uint8_t k${name}FastFlags[256] = {\n${cList([...fastFlags], 32)}\n};\n`;
  s += `extern const Utf8StateTable k${name}Table = {\n` +
       `    0, ${automaton.startRows * 256}, ${states.length}, ${maxExpansion}, ` +
       `${automaton.rowShift}, 1,\n` +
       `    0x${hex(fastLow * 0x01010101)}, 0x${hex(fastHighAdd * 0x01010101)},\n` +
       `    k${name}States, nullptr, nullptr, k${name}FastFlags,\n};\n`;
  return s;
}

// The interchange rule: what a text may carry when it is handed to others.
function validForInterchange(c) {
  if (c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d) return true;
  if (c >= 0x20 && c <= 0x7e) return true;
  if (c >= 0xa0 && c <= 0xd7ff) return true;
  if (c >= 0xe000 && c <= kMaxRune) {
    if (c >= 0xfdd0 && c <= 0xfdef) return false;
    return (c & 0xfffe) !== 0xfffe;
  }
  return false;
}

function utf8Tables() {
  let cc = '// Generated by tools/utf8_tables/generate.mjs. Do not edit.\n\n' +
           '#include <cstdint>\n\n#include "util/utf8/internal/utf8tables.h"\n\n';
  let records = '';
  let expected = '# Expected behaviour of the UTF-8 state tables.\n' +
                 '# Generated by tools/utf8_tables/generate.mjs. Do not edit.\n' +
                 '# "table NAME" is followed by "low high" ranges (hex) of the code\n' +
                 '# points the table accepts.\n';

  // Interchange scan: accepts the interchange-valid characters, stops (242)
  // at the others.
  {
    const fate = (c) => (validForInterchange(c) ? { pass: true } : { exit: 242 });
    const automaton = buildAutomaton({ fate, asciiRun: true, rowShift: 8 });
    const flags = new Uint8Array(256);
    for (let b = 0; b < 256; b++) flags[b] = b < 0x80 && validForInterchange(b) ? 0 : 1;
    records += tableSource('InterchangeScan', automaton,
                           { fastLow: 0x20, fastHighAdd: 0x01, fastFlags: flags, maxExpansion: 0 });
    const accepted = [];
    for (let c = 0; c <= kMaxRune; c++) {
      if (!(c >= 0xd800 && c <= 0xdfff) && validForInterchange(c)) accepted.push(c);
    }
    expected += 'table InterchangeScan\n';
    for (const [lo, hi] of rangesOf(accepted)) expected += `${hex(lo)} ${hex(hi)}\n`;
  }

  cc += records;
  emit('util/utf8/internal/utf8tables.cc', cc);
  emit('util/utf8/internal/testdata/utf8tables_expected.txt', expected);
}

// ---------------------------------------------------------------------------
// Conversion tables, Unicode 13.0: the full-width, alphanumeric and katakana
// scans (256-entry rows, like the interchange scan) and the replacing
// tables of the case, width and kana conversions (64-entry rows).
//
// A replacing table's rows of 64 entries are indexed by the full byte
// value, so the entries a row gives continuation bytes (80-BF) lie two
// rows (64-entry units) after the row's start: that unit is the row's own.
// The units one, two and three after it hold, at the same positions, what
// the row's exits write (set-last and shrink bytes) or the index of a
// replacement (remap exits). The start block holds full 256-entry rows:
// one start row, or four when the fourth unchanged ASCII byte in a row
// exits with 253 (the row after 0, 1, 2 and 3 such bytes), each followed
// by a 256-entry row of the bytes its ASCII replacements write (251) when
// the table changes ASCII. Its size, in 64-entry rows, reaches just past
// the start of its last full row.
//
// Such rows tell ill-formed text apart only partly: a continuation byte
// outside its range stops with 240 where the sequence stops being
// well-formed, but ASCII or a lead byte where a continuation byte belongs
// reads another row's entries. The conversions validate their input first.
// Any bytes whatever stay safe: verifyReplaceTable walks every row and
// exit that some byte string can reach and checks that the walk reads
// inside the arrays, never writes before the output's start and never
// exits with 253 without progress.

const kExitDone = 241;
const kExitStop = 242;
const kExitSetLast1 = 243;
const kExitShrink2To1 = 246;
const kExitShrink3To1 = 247;
const kExitShrink3To2 = 248;
const kExitRemapShort = 249;
const kExitRemapLong = 250;
const kExitSetLast1Start = 251;
const kExitRemapKana = 252;
const kSoundMark = 0xff9e;
const kSemiSoundMark = 0xff9f;

function utf8Of(cps) {
  const out = [];
  for (const c of cps) {
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
    else {
      out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f),
               0x80 | (c & 0x3f));
    }
  }
  return out;
}

function sameBytes(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Builds one replacing table with 64-entry rows.
//   map       Map code point -> [code points]: the characters it changes
//   markup    Map code point -> bytes: the replacement in markup mode
//   kana      Set of code points whose replacement ends with code 252
//   asciiRun  the fourth unchanged ASCII byte in a row exits with 253
function buildReplaceTable({ name, map, markup = new Map(), kana = new Set(), asciiRun }) {
  const cells = [];  // entries by index; undefined: free
  const unitFree = (u) => {
    for (let i = 0; i < 64; i++) if (cells[u * 64 + i] !== undefined) return false;
    return true;
  };
  const fits = (i, v) => cells[i] === undefined || cells[i] === v;

  const asciiChanges = [...map.keys()].some((c) => c < 0x80);
  const startRows = asciiRun ? 4 : 1;
  const stride = asciiChanges ? 8 : 4;
  const startUnits = (startRows - 1) * stride + (asciiChanges ? 4 : 0) + 1;
  const startUnitOf = (k) => k * stride;

  // Replacements: entries and their text (equal texts shared).
  const remaps = [];
  const remapIndex = new Map();
  const textOffset = new Map();
  const text = [];
  const textOf = (bytes) => {
    const key = bytes.join(',');
    if (!textOffset.has(key)) {
      textOffset.set(key, text.length);
      text.push(...bytes);
    }
    return textOffset.get(key);
  };
  // A replacement index is also a row number when a byte that does not
  // belong after a lead reads it: skip the numbers of the rows that would
  // read the start block's 253 entries without being in the start block.
  const skipIndex = new Set();
  for (let v = startUnits; v < startUnits + 3; v++) {
    if (asciiRun && v <= startUnitOf(startRows - 1) + 1) skipIndex.add(v);
  }
  function remap(take, bytes, markupBytes) {
    const key = JSON.stringify([take, bytes, markupBytes ?? null]);
    if (remapIndex.has(key)) return remapIndex.get(key);
    while (skipIndex.has(remaps.length) || (markupBytes && skipIndex.has(remaps.length + 1))) {
      remaps.push({ del: 0, add: 0, offset: 0 });
    }
    const index = remaps.length;
    if (markupBytes) {
      remaps.push({ del: take, add: 0x80 | bytes.length, offset: textOf(bytes) });
      remaps.push({ del: take, add: markupBytes.length, offset: textOf(markupBytes) });
    } else {
      remaps.push({ del: take, add: bytes.length, offset: textOf(bytes) });
    }
    remapIndex.set(key, index);
    return index;
  }
  const remapExit = (i) =>
    i < 256 ? { entry: kExitRemapShort, data: [i] }
            : { entry: kExitRemapLong, data: [i & 0xff, i >> 8] };

  // The entry for the last byte of character `cp` (bytes `s`), and the
  // bytes one, two and three rows below it.
  function action(cp, s) {
    if (!map.has(cp)) return { entry: 0, data: [] };
    const t = utf8Of(map.get(cp));
    const n = s.length;
    if (kana.has(cp)) {
      const i = remap(n, t);
      if (i > 255) throw new Error(`${name}: kana remap index ${i}`);
      return { entry: kExitRemapKana, data: [i] };
    }
    if (markup.has(cp)) return remapExit(remap(n, t, markup.get(cp)));
    if (t.length === n) {
      let first = 0;
      while (s[first] === t[first]) first++;
      const k = n - first;
      if (k <= 3) return { entry: kExitSetLast1 + k - 1, data: t.slice(n - k).reverse() };
    }
    if (n === 2 && t.length === 1) return { entry: kExitShrink2To1, data: [t[0]] };
    if (n === 3 && t.length === 1) return { entry: kExitShrink3To1, data: [t[0]] };
    if (n === 3 && t.length === 2) return { entry: kExitShrink3To2, data: [t[1], t[0]] };
    return remapExit(remap(n, t));
  }

  // The states after each prefix of a character, merged when equal. An
  // entry is an exit code or { state } naming the next state.
  const states = [];
  const stateOf = new Map();
  function stateAfter(prefix) {
    const [[lo, hi], len] = nextByteRange(prefix);
    const row = new Array(64).fill(kExitBadUtf8);
    const data = [];
    for (let b = lo; b <= hi; b++) {
      const seq = [...prefix, b];
      if (seq.length === len) {
        const a = action(decode(seq), seq);
        row[b - 0x80] = a.entry;
        a.data.forEach((v, j) => {
          if (!data[j]) data[j] = new Map();
          data[j].set(b - 0x80, v);
        });
      } else {
        row[b - 0x80] = { state: stateAfter(seq) };
      }
    }
    const signature = JSON.stringify([row, data.map((d) => [...d])]);
    if (!stateOf.has(signature)) {
      stateOf.set(signature, states.length);
      states.push({ row, data, lead: false });
    }
    return stateOf.get(signature);
  }
  const leadState = new Array(256).fill(-1);
  for (let b = 0xc2; b <= 0xf4; b++) {
    leadState[b] = stateAfter([b]);
    states[leadState[b]].lead = true;
  }

  // Layout. The start block first: its rows, and the bytes their ASCII
  // replacements write.
  for (let k = 0; k < startRows; k++) {
    for (let i = 0; i < 256; i++) cells[startUnitOf(k) * 64 + i] = -1;
  }
  for (let b = 0; b < 0x80; b++) {
    if (!map.has(b)) continue;
    const t = utf8Of(map.get(b));
    if (t.length !== 1) throw new Error(`${name}: ASCII ${hex(b)} must map to one byte`);
    for (let k = 0; k < startRows; k++) cells[startUnitOf(k) * 64 + 256 + b] = t[0];
  }
  // Then the rows after a lead byte, side by side, so that a byte that
  // does not belong after a lead reads another such row (row numbers, and
  // the exits of two-byte characters, which take back at most the two
  // bytes written); a free unit after them; then the other rows.
  const minOwn = startUnits + 2;
  const unitOf = new Array(states.length).fill(-1);
  function place(id) {
    const { data } = states[id];
    for (let m = minOwn; ; m++) {
      if (!unitFree(m)) continue;
      let ok = true;
      data.forEach((d, j) => {
        for (const [p, v] of d) if (!fits((m + 1 + j) * 64 + p, v)) ok = false;
      });
      if (!ok) continue;
      for (let p = 0; p < 64; p++) cells[m * 64 + p] = -1;
      data.forEach((d, j) => {
        for (const [p, v] of d) cells[(m + 1 + j) * 64 + p] = v;
      });
      unitOf[id] = m;
      return m;
    }
  }
  let last = minOwn;
  for (let id = 0; id < states.length; id++) if (states[id].lead) last = Math.max(last, place(id));
  for (let p = 0; p < 64; p++) if (cells[(last + 1) * 64 + p] === undefined) cells[(last + 1) * 64 + p] = kExitBadUtf8;
  for (let id = 0; id < states.length; id++) if (!states[id].lead) place(id);
  const rowNumber = (id) => {
    const r = unitOf[id] - 2;
    if (r >= kExitBadUtf8) throw new Error(`${name}: rows do not fit 8-bit entries`);
    return r;
  };
  for (let id = 0; id < states.length; id++) {
    const m = unitOf[id];
    states[id].row.forEach((e, p) => {
      cells[m * 64 + p] = typeof e === 'object' ? rowNumber(e.state) : e;
    });
  }
  for (let k = 0; k < startRows; k++) {
    const base = startUnitOf(k) * 64;
    for (let b = 0; b < 256; b++) {
      let e = leadState[b] >= 0 ? rowNumber(leadState[b]) : kExitBadUtf8;
      if (b < 0x80) {
        if (map.has(b)) e = kExitSetLast1Start;
        else if (!asciiRun) e = 0;
        else e = k < 3 ? startUnitOf(k + 1) : kExitDoAgain;
      }
      cells[base + b] = e;
    }
  }
  let length = 0;
  for (let i = 0; i < cells.length; i++) if (cells[i] !== undefined) length = i + 1;
  length = Math.max(length, (Math.ceil(length / 64) + 3) * 64);
  const out = [];
  for (let i = 0; i < length; i++) out.push(cells[i] === undefined ? kExitBadUtf8 : cells[i]);
  return {
    name, states: out, remaps, text, startUnits, rowShift: 6, rows: states.length, asciiRun,
    startSize: startUnits * 64,
  };
}

// Walks every (row, bytes written since the start row) pair that some byte
// string reaches and checks each exit; pads the states so that every read
// stays inside them. Throws on anything unsafe.
function verifyReplaceTable(t) {
  const width = 1 << t.rowShift;
  let need = t.states.length;
  const at = (i) => {
    need = Math.max(need, i + 1);
    return i < t.states.length ? t.states[i] : 0;
  };
  const fail = (why) => {
    throw new Error(`${t.name}: ${why}`);
  };
  const seen = new Set();
  const queue = [[0, 0]];
  while (queue.length) {
    const [row, depth] = queue.pop();
    const key = row * 4 + depth;
    if (seen.has(key)) continue;
    seen.add(key);
    const inStart = row < t.startSize;
    for (let b = 0; b < 256; b++) {
      const e = at(row + b);
      const written = depth + 1;
      if (e < kExitBadUtf8) {
        queue.push([e * width, Math.min(written, 3)]);
        continue;
      }
      const below = (j) => at(row + b + j * width);
      switch (e) {
        case kExitDoAgain:
          if (!inStart || depth === 0) fail(`253 without progress at ${row}+${b}`);
          break;
        case 243: case 244: case 245:
          for (let j = 1; j <= e - 242; j++) below(j);
          if (written < e - 242) fail(`set-last ${e} after ${written} bytes`);
          break;
        case kExitShrink2To1: case kExitShrink3To1: case kExitShrink3To2:
          below(1);
          if (e === kExitShrink3To2) below(2);
          if (written < (e === kExitShrink2To1 ? 2 : 3)) fail(`shrink ${e} after ${written}`);
          break;
        case kExitSetLast1Start:
          at(row + b + 256);
          break;
        case kExitRemapShort: case kExitRemapLong: case kExitRemapKana: {
          const step = inStart ? 256 : width;
          let index = at(row + b + step);
          if (e === kExitRemapLong) index += at(row + b + 2 * step) << 8;
          const entries = [index];
          if (index < t.remaps.length && (t.remaps[index].add & 0x80)) entries.push(index + 1);
          for (const i of entries) {
            if (i >= t.remaps.length) fail(`remap index ${i} of ${t.remaps.length}`);
            const r = t.remaps[i];
            if (r.del & 0x80) fail('next-state remaps are not expected');
            if (r.del > written) fail(`remap takes back ${r.del} after ${written}`);
            if (e === kExitRemapKana && written - r.del + (r.add & 0x7f) < 2) fail('kana merge');
          }
          break;
        }
        default:
          break;
      }
    }
  }
  t.size = need;
  return seen.size;
}

// The replacing walk (GenericReplaceAll, unlimited output), as the engine
// runs it, to check a table before it is written.
function simulateReplace(t, src, plain) {
  const width = 1 << t.rowShift;
  const out = [];
  let s = 0;
  let changes = 0;
  let again = 0;
  for (;;) {
    let row = 0;
    const start = s;
    let e = kExitDone;
    let c = 0;
    const back = () => {
      if (row < t.startSize) {
        s--;
        out.pop();
      } else {
        s -= 2;
        out.length -= 2;
        while (s > start && (src[s] & 0xc0) === 0x80) {
          s--;
          out.pop();
        }
      }
    };
    for (;;) {
      if (s >= src.length) {
        if (row < t.startSize) {
          e = kExitDone;
        } else {
          let p = s - 1;
          while (p > start && (src[p] & 0xc0) === 0x80) p--;
          out.length -= s - p;
          s = p;
          e = kExitBadUtf8;
        }
        break;
      }
      c = src[s++];
      out.push(c);
      const entry = t.states[row + c];
      if (entry < kExitBadUtf8) {
        row = entry * width;
        continue;
      }
      e = entry;
      const below = (j) => t.states[row + c + j * width];
      const n = out.length;
      if (e >= 243 && e <= 245) {
        for (let j = 1; j <= e - 242; j++) out[n - j] = below(j);
      } else if (e === kExitShrink2To1) {
        out.splice(n - 2, 2, below(1));
      } else if (e === kExitShrink3To1) {
        out.splice(n - 3, 3, below(1));
      } else if (e === kExitShrink3To2) {
        out.splice(n - 3, 3, below(2), below(1));
      } else if (e === kExitSetLast1Start) {
        out[n - 1] = t.states[row + c + 256];
      } else if (e === kExitRemapShort || e === kExitRemapLong || e === kExitRemapKana) {
        const step = row < t.startSize ? 256 : width;
        let index = t.states[row + c + step];
        if (e === kExitRemapLong) index += t.states[row + c + 2 * step] << 8;
        let r = t.remaps[index];
        if ((r.add & 0x80) && !plain) r = t.remaps[index + 1];
        out.splice(n - r.del, r.del, ...t.text.slice(r.offset, r.offset + (r.add & 0x7f)));
        if (e === kExitRemapKana && src[s] === 0xef && src[s + 1] === 0xbe && s + 2 < src.length) {
          const m = src[s + 2];
          if (m === 0x9f && c >= 0x8a && c <= 0x8e) {
            out[out.length - 1] += 2;
            s += 3;
          } else if (m === 0x9e) {
            if (c === 0x80) out.splice(out.length - 2, 2, 0x83, 0x80);
            else if (c === 0xb3) out.splice(out.length - 2, 2, 0x83, 0xb4);
            else out[out.length - 1] += 1;
            s += 3;
          }
        }
      } else {
        back();
        break;
      }
      changes++;
      row = 0;
    }
    if (e !== kExitDoAgain) return { exit: e, out, consumed: s, changes, again };
    if (s === start) throw new Error(`${t.name}: 253 without progress`);
    again++;
  }
}

// The characters of the half-width katakana block and their full-width
// letters, from the character names; the voiced and semi-voiced letters as
// a base letter and a sound mark.
async function kanaData() {
  const names = (await import(path.join(ucdRoot, 'unicode-13.0.0', 'Names', 'index.mjs'))).default;
  const byName = new Map();
  for (const [c, n] of names) byName.set(n, c);
  const fullOfHalf = new Map();
  const halfOfFull = new Map();
  for (let h = 0xff61; h <= 0xff9d; h++) {
    const n = names.get(h);
    const f = n.startsWith('HALFWIDTH ') ? byName.get(n.slice(10)) : undefined;
    if (f === undefined) throw new Error(`no full-width form for ${hex(h)} ${n}`);
    fullOfHalf.set(h, f);
    halfOfFull.set(f, h);
  }
  // A voiced (or semi-voiced) letter named by its consonant: the base
  // letter's name and the mark.
  const voicedBase = { G: 'K', Z: 'S', D: 'T', B: 'H' };
  const baseOf = new Map();  // full-width letter -> [base letter, mark]
  const prefix = 'KATAKANA LETTER ';
  for (let f = 0x30a1; f <= 0x30fa; f++) {
    const n = names.get(f);
    if (!n.startsWith(prefix) || halfOfFull.has(f)) continue;
    const syllable = n.slice(prefix.length);
    let base, mark = kSoundMark;
    if (voicedBase[syllable[0]]) base = voicedBase[syllable[0]] + syllable.slice(1);
    else if (syllable[0] === 'P') [base, mark] = ['H' + syllable.slice(1), kSemiSoundMark];
    else if (syllable === 'VU') base = 'U';
    else if (syllable[0] === 'V') base = 'W' + syllable.slice(1);
    else continue;
    const b = byName.get(prefix + base);
    if (b === undefined) throw new Error(`no base letter for ${n}`);
    baseOf.set(f, [b, mark]);
  }
  return { fullOfHalf, halfOfFull, baseOf };
}

// The full-width forms and what they stand for, from the character names.
async function fullWidthData() {
  const names = (await import(path.join(ucdRoot, 'unicode-13.0.0', 'Names', 'index.mjs'))).default;
  const byName = new Map();
  for (const [c, n] of names) byName.set(n, c);
  const map = new Map([[0x3000, [0x20]]]);
  for (let f = 0xff01; f <= 0xffe6; f++) {
    if (f > 0xff60 && f < 0xffe0) continue;
    const n = names.get(f);
    const a = n.startsWith('FULLWIDTH ') ? byName.get(n.slice(10)) : undefined;
    if (a === undefined) throw new Error(`no narrow form for ${hex(f)} ${n}`);
    map.set(f, [a]);
  }
  return map;
}

function replaceSource(t, { fastLow, fastHighAdd, fastFlags }) {
  const name = t.name;
  const str = (bytes, indent = '    ') => {
    const lines = [];
    for (let i = 0; i < bytes.length; i += 40) {
      lines.push(indent + '"' + bytes.slice(i, i + 40).map((b) => '\\x' + hex(b).padStart(2, '0')).join('') + '"');
    }
    return lines.length ? lines.join('\n') : indent + '""';
  };
  // Rows that only bytes which do not belong after a lead reach lie past
  // the written part: zero entries, which lead to the start row.
  const size = Math.ceil(Math.max(t.size, t.states.length + 1) / 64) * 64;
  let s = `// ${t.states.length / 64} rows of 64 entries (${t.rows} states), start block ` +
          `${t.startUnits} rows, ${t.remaps.length} replacements; zero rows up to ${size / 64}.\n`;
  s += `static const uint8_t k${name}States[${size}] =\n${str(t.states)};\n`;
  if (t.remaps.length) {
    const entries = t.remaps.map((r) => `{${r.del}, 0x${hex(r.add)}, ${r.offset}}`);
    s += `static const RemapEntry k${name}Remaps[] = {\n${cList(entries, 6)}\n};\n`;
    s += `static const uint8_t k${name}RemapText[] =\n${str(t.text)};\n`;
  }
  s += `static const uint8_t k${name}FastFlags[] =\n${str([...fastFlags])};\n`;
  const remaps = t.remaps.length ? `k${name}Remaps, k${name}RemapText` : 'nullptr, nullptr';
  s += `extern const Utf8StateTable k${name}Table = {\n` +
       `    0, ${t.startSize}, ${size}, 12, 6, 1,\n` +
       `    0x${hex(fastLow * 0x01010101)}, 0x${hex(fastHighAdd * 0x01010101)},\n` +
       `    k${name}States, ${remaps}, k${name}FastFlags,\n};\n\n`;
  return s;
}

function scanSource(name, automaton) {
  const flags = new Uint8Array(256);
  for (let b = 0x80; b < 256; b++) flags[b] = 1;
  return tableSource(name, automaton, { fastLow: 0x20, fastHighAdd: 0, fastFlags: flags,
                                        maxExpansion: 0 }) + '\n';
}

// Lines of "map lo hi step to": every lo + k*step (up to hi) becomes
// to + k*step; "seq from to1 to2 ..." for replacements of several
// characters.
function mapLines(map) {
  const points = [...map.keys()].sort((a, b) => a - b);
  const single = points.filter((c) => map.get(c).length === 1);
  const lines = [];
  const done = new Set();
  for (const c of single) {
    if (done.has(c)) continue;
    const d = map.get(c)[0] - c;
    const same = (x) => !done.has(x) && map.has(x) && map.get(x).length === 1 && map.get(x)[0] - x === d;
    let step = 1;
    let e = c;
    while (same(e + 1)) e++;
    if (e === c) {
      step = 2;
      while (same(e + 2)) e += 2;
      if (e === c) step = 1;
    }
    for (let x = c; x <= e; x += step) done.add(x);
    lines.push(`map ${hex(c)} ${hex(e)} ${step} ${hex(c + d)}`);
  }
  for (const c of points) {
    if (map.get(c).length !== 1) lines.push(`seq ${hex(c)} ${map.get(c).map(hex).join(' ')}`);
  }
  return lines.join('\n') + '\n';
}

async function conversionTables() {
  const v = '13.0.0';
  const lower = await ucd(v, 'Simple_Case_Mapping/Lowercase');
  const upper = await ucd(v, 'Simple_Case_Mapping/Uppercase');
  const title = await ucd(v, 'Simple_Case_Mapping/Titlecase');
  const foldC = await ucd(v, 'Case_Folding/C');
  const foldF = await ucd(v, 'Case_Folding/F');
  const { fullOfHalf, halfOfFull, baseOf } = await kanaData();
  const fullWidth = await fullWidthData();

  const changed = (entries) => {
    const m = new Map();
    for (const [c, t] of entries) {
      const to = Array.isArray(t) ? t : [t];
      if (!(to.length === 1 && to[0] === c)) m.set(c, to);
    }
    return m;
  };
  const fold = changed([...foldC, ...foldF]);
  const toLower = changed(lower);
  const toUpper = changed(upper);
  const toTitle = changed(title);

  const alnum = new Map();
  for (const [c, [a]] of fullWidth) {
    if ((a >= 0x30 && a <= 0x39) || (a >= 0x41 && a <= 0x5a) || (a >= 0x61 && a <= 0x7a)) alnum.set(c, [a]);
  }
  const markupText = { 0x22: '&quot;', 0x26: '&amp;', 0x27: '&apos;', 0x3c: '&lt;', 0x3e: '&gt;' };
  const markup = new Map();
  for (const [c, [a]] of fullWidth) {
    if (markupText[a]) markup.set(c, [...markupText[a]].map((ch) => ch.charCodeAt(0)));
  }

  const katakana = new Map();
  for (const [f, h] of halfOfFull) katakana.set(f, [h]);
  for (const [f, [b, mark]] of baseOf) if (halfOfFull.has(b)) katakana.set(f, [halfOfFull.get(b), mark]);
  for (const c of [0x3099, 0x309b]) katakana.set(c, [kSoundMark]);
  for (const c of [0x309a, 0x309c]) katakana.set(c, [kSemiSoundMark]);
  katakana.set(0x300e, [0xff62]);
  katakana.set(0x300f, [0xff63]);

  const lowerWidth = new Map(toLower);
  for (const [c, [a]] of alnum) lowerWidth.set(c, [a >= 0x41 && a <= 0x5a ? a + 0x20 : a]);
  const lowerWidthKana = new Map(lowerWidth);
  for (let h = 0xff65; h <= 0xff9d; h++) lowerWidthKana.set(h, [fullOfHalf.get(h)]);
  lowerWidthKana.set(kSoundMark, [0x3099]);
  lowerWidthKana.set(kSemiSoundMark, [0x309a]);
  const kanaMerge = new Set([0xff73]);
  for (let h = 0xff76; h <= 0xff84; h++) kanaMerge.add(h);
  for (let h = 0xff8a; h <= 0xff8e; h++) kanaMerge.add(h);

  const counts = { fullWidth: fullWidth.size, alnum: alnum.size, katakana: katakana.size,
                   kanaMerge: kanaMerge.size };
  const want = { fullWidth: 104, alnum: 62, katakana: 95, kanaMerge: 21 };
  for (const k of Object.keys(want)) {
    if (counts[k] !== want[k]) throw new Error(`${k}: ${counts[k]} characters, not ${want[k]}`);
  }

  let cc = '// Generated by tools/utf8_tables/generate.mjs from the Unicode Character\n' +
           '// Database 13.0.0. Do not edit.\n\n' +
           '#include <cstdint>\n\n#include "util/utf8/internal/utf8tables.h"\n\n';
  let expected = '# Expected behaviour of the conversion tables, Unicode 13.0.0.\n' +
                 '# Generated by tools/utf8_tables/generate.mjs. Do not edit.\n' +
                 '# "scan NAME": "stop lo hi" ranges (hex) of the code points the scan\n' +
                 '# stops at. "replace NAME ASCIIRUN": ASCIIRUN 1 when the fourth\n' +
                 '# unchanged ASCII byte in a row exits with 253; "map lo hi step to":\n' +
                 '# every lo + k*step up to hi becomes to + k*step; "seq from to...":\n' +
                 '# a replacement of several characters; "markup from bytes...": the\n' +
                 '# markup-mode replacement; "merge letter mark to": a letter and a\n' +
                 '# following sound mark become one character.\n';

  const scans = [['FullWidthScan', fullWidth], ['FullWidthAlnumScan', alnum],
                 ['KatakanaScan', katakana]];
  for (const [name, map] of scans) {
    const fate = (c) => (map.has(c) ? { exit: kExitStop } : { pass: true });
    const automaton = buildAutomaton({ fate, asciiRun: false, rowShift: 8 });
    cc += scanSource(name, automaton);
    expected += `scan ${name}\n`;
    for (const [lo, hi] of rangesOf([...map.keys()].sort((a, b) => a - b))) {
      expected += `stop ${hex(lo)} ${hex(hi)}\n`;
    }
    console.log(`  ${name}: ${automaton.rows.length} rows of 256`);
  }

  const replaces = [
    { name: 'FullWidthReplace', map: fullWidth, markup, asciiRun: true },
    { name: 'FullWidthAlnumReplace', map: alnum, asciiRun: true },
    { name: 'KatakanaReplace', map: katakana, asciiRun: true },
    { name: 'CaseFold', map: fold, asciiRun: true },
    { name: 'ToLower', map: toLower, asciiRun: true },
    { name: 'ToLowerWidth', map: lowerWidth, asciiRun: true },
    { name: 'ToLowerWidthKana', map: lowerWidthKana, kana: kanaMerge, asciiRun: true },
    { name: 'ToUpper', map: toUpper, asciiRun: false },
    { name: 'ToTitle', map: toTitle, asciiRun: false },
  ];
  for (const plan of replaces) {
    const t = buildReplaceTable(plan);
    const reached = verifyReplaceTable(t);
    checkReplaceTable(t, plan);
    const flags = new Uint8Array(256);
    for (let b = 0; b < 256; b++) flags[b] = b >= 0x80 || plan.map.has(b) ? 1 : 0;
    const asciiChanges = [...plan.map.keys()].some((c) => c < 0x80);
    cc += replaceSource(t, { fastLow: asciiChanges ? 0x5b : 0x20, fastHighAdd: asciiChanges ? 0x1f : 0,
                             fastFlags: flags });
    expected += `replace ${plan.name} ${plan.asciiRun ? 1 : 0}\n` + mapLines(plan.map);
    for (const [c, bytes] of plan.markup ?? []) {
      expected += `markup ${hex(c)} ${bytes.map(hex).join(' ')}\n`;
    }
    for (const c of [...(plan.kana ?? [])].sort((a, b) => a - b)) {
      const full = plan.map.get(c)[0];
      for (const mark of [kSoundMark, kSemiSoundMark]) {
        const merged = [...baseOf].find(([, [b, m]]) => b === full && m === mark);
        if (merged) expected += `merge ${hex(c)} ${hex(mark)} ${hex(merged[0])}\n`;
      }
    }
    console.log(`  ${plan.name}: ${t.states.length / 64} rows of 64 (${t.rows} states, ` +
                `${Math.ceil(t.size / 64)} with the zero rows), ` +
                `start block ${t.startUnits}, ${t.remaps.length} replacements, ` +
                `${reached} reachable (row, depth) pairs`);
  }
  emit('util/utf8/internal/utf8conversiontables.cc', cc);
  emit('util/utf8/internal/testdata/utf8conversiontables_expected.txt', expected);
}

// Checks a replacing table against its mapping by running the walk over
// every character: alone, between ASCII letters, and each kana letter
// with each sound mark.
function checkReplaceTable(t, plan) {
  const mapped = (c) => utf8Of(plan.map.get(c) ?? [c]);
  const run = (cps, plain = true) => simulateReplace(t, utf8Of(cps), plain);
  const expectOf = (cps) => cps.flatMap(mapped);
  const compare = (cps, got, want, what) => {
    if (got.exit !== kExitDone || !sameBytes(got.out, want)) {
      // Find the first character that goes wrong, for the message.
      for (const c of cps) {
        const one = run([c]);
        if (!sameBytes(one.out, mapped(c))) {
          throw new Error(`${t.name}: ${hex(c)} gives ${one.out.map(hex)} (exit ${one.exit})`);
        }
      }
      throw new Error(`${t.name}: ${what} goes wrong (exit ${got.exit})`);
    }
  };
  const all = [];
  for (let c = 0; c <= kMaxRune; c++) if (c < 0xd800 || c > 0xdfff) all.push(c);
  compare(all, run(all), expectOf(all), 'every character in a row');
  const between = all.flatMap((c) => [0x41, c, 0x62]);
  compare(all, run(between), expectOf(between), 'every character between letters');
  for (const c of plan.kana ?? []) {
    for (const mark of [kSoundMark, kSemiSoundMark]) {
      const got = run([c, mark]);
      const merged = (c === 0xff73 || (c >= 0xff76 && c <= 0xff84)) ? mark === kSoundMark
                   : mark === kSoundMark || (c >= 0xff8a && c <= 0xff8e);
      const want = merged ? got.out : expectOf([c, mark]);
      if (!sameBytes(got.out, want) || (merged && got.out.length !== 3)) {
        throw new Error(`${t.name}: ${hex(c)} ${hex(mark)} gives ${got.out.map(hex)}`);
      }
    }
  }
  for (const [c, bytes] of plan.markup ?? []) {
    if (!sameBytes(run([c], false).out, bytes)) throw new Error(`${t.name}: markup ${hex(c)}`);
  }
  const four = run([0x61, 0x62, 0x63, 0x64].map((c) => (plan.map.has(c) ? 0x21 : c)));
  if ((four.again > 0) !== plan.asciiRun) throw new Error(`${t.name}: ASCII run exits`);
}

await runeTables();
utf8Tables();
await conversionTables();
