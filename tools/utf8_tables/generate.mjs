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

await runeTables();
utf8Tables();
