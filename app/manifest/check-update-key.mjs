#!/usr/bin/env node
// Configure-time check of VANTOR_UPDATE_PUBKEY: 152 characters of base64
// that decode to a minisign public key file, a comment line and then the
// key line. Exit 1 with the reason on stderr otherwise.
//   node check-update-key.mjs KEY
const key = process.argv[2] ?? '';

function fail(why) {
  process.stderr.write(`${why}\n`);
  process.exit(1);
}

if (key.length !== 152) fail(`it has ${key.length} characters, not 152`);
if (!/^[A-Za-z0-9+/]+={0,2}$/.test(key)) fail('it is not base64 text');
const decoded = Buffer.from(key, 'base64');
// Node skips what it cannot read: the text must be exactly what the bytes encode.
if (decoded.toString('base64') !== key) fail('it is not base64 text');
const lines = decoded.toString('latin1').replace(/\n$/, '').split('\n');
if (lines.length !== 2) fail(`it decodes to ${lines.length} lines, not a comment line and a key line`);
const [comment, keyLine] = lines;
if (!/^untrusted comment: [^\r]*$/.test(comment)) fail('its first line is not a comment line ("untrusted comment: …")');
const keyBytes = Buffer.from(keyLine, 'base64');
// "Ed", the 8-byte key id, the 32-byte Ed25519 key.
if (!/^[A-Za-z0-9+/]{56}$/.test(keyLine) || keyBytes.length !== 42 || keyBytes.subarray(0, 2).toString('latin1') !== 'Ed') {
  fail('its second line is not a minisign key line');
}
