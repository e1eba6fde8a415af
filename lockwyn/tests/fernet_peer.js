'use strict';
// An independent Fernet implementation on node's own crypto module, used by the tests to
// cross-check lockwyn's tokens. Usage: node fernet_peer.js REQUEST_FILE ANSWER_FILE. The key
// comes from LOCKWYN_PEER_KEY (never from the command line); the request is a JSON object:
//   {"seal": ["text" | {"text": "...", "timestamp": 123, "iv": "<32 hex digits>"}, ...],
//    "open": ["token", ...]}
// and the answer written to ANSWER_FILE is {"sealed": ["token", ...], "opened": [{"ok": true,
// "text": "..."} | {"ok": false, "error": "..."}, ...]}.
const crypto = require('crypto');

function encode(buf) {
  return buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
}

function decode(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9_-]*={0,2}$/.test(text)) {
    throw new Error('not URL-safe Base64');
  }
  const buf = Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
  if (encode(buf) !== text) throw new Error('not canonical Base64');
  return buf;
}

function loadKey(text) {
  const raw = decode(text);
  if (raw.length !== 32) throw new Error('key is not 32 bytes');
  return { sign: raw.subarray(0, 16), enc: raw.subarray(16) };
}

function seal(key, text, timestamp, iv) {
  const ts = Buffer.alloc(8);
  ts.writeBigUInt64BE(BigInt(timestamp));
  const cipher = crypto.createCipheriv('aes-128-cbc', key.enc, iv);
  const ct = Buffer.concat([cipher.update(Buffer.from(text, 'utf8')), cipher.final()]);
  const body = Buffer.concat([Buffer.from([0x80]), ts, iv, ct]);
  const mac = crypto.createHmac('sha256', key.sign).update(body).digest();
  return encode(Buffer.concat([body, mac]));
}

function open(key, token) {
  const data = decode(token);
  if (data.length < 1 + 8 + 16 + 16 + 32 || data[0] !== 0x80 || (data.length - 57) % 16 !== 0) {
    throw new Error('malformed token');
  }
  const body = data.subarray(0, data.length - 32);
  const mac = crypto.createHmac('sha256', key.sign).update(body).digest();
  if (!crypto.timingSafeEqual(mac, data.subarray(data.length - 32))) {
    throw new Error('signature mismatch');
  }
  const decipher = crypto.createDecipheriv('aes-128-cbc', key.enc, data.subarray(9, 25));
  const pt = Buffer.concat([decipher.update(data.subarray(25, data.length - 32)), decipher.final()]);
  return new TextDecoder('utf-8', { fatal: true }).decode(pt);
}

function main() {
  const key = loadKey(process.env.LOCKWYN_PEER_KEY || '');
  const fs = require('fs');
  const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const sealed = (request.seal || []).map((item) => {
    if (typeof item === 'string') {
      return seal(key, item, Math.floor(Date.now() / 1000), crypto.randomBytes(16));
    }
    return seal(key, item.text, item.timestamp, Buffer.from(item.iv, 'hex'));
  });
  const opened = (request.open || []).map((token) => {
    try {
      return { ok: true, text: open(key, token) };
    } catch (e) {
      return { ok: false, error: e.message };
    }
  });
  fs.writeFileSync(process.argv[3], JSON.stringify({ sealed, opened }));
}

main();
