// A small StringDecoder over the bundled Buffer: decodes chunks, holding back the bytes
// of a character that is split across chunks (utf8, utf16le, base64).
var Buffer = require('buffer').Buffer;

function normalize(enc) {
  var e = String(enc || 'utf8').toLowerCase().replace(/-/g, '');
  if (e === 'ucs2' || e === 'utf16le') return 'utf16le';
  if (e === 'binary') return 'latin1';
  return e;
}

// Number of trailing bytes of buf that start an incomplete UTF-8 sequence.
function utf8Incomplete(buf) {
  var n = buf.length;
  for (var back = 1; back <= 3 && back <= n; back++) {
    var b = buf[n - back];
    if ((b & 0xc0) === 0x80) continue; // continuation byte: keep looking for the lead
    var need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

function StringDecoder(encoding) {
  this.encoding = normalize(encoding);
  if (!Buffer.isEncoding(this.encoding)) throw new Error('Unknown encoding: ' + encoding);
  this.pending = null;
}

StringDecoder.prototype.write = function (chunk) {
  var buf = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk);
  if (this.pending && this.pending.length) buf = Buffer.concat([this.pending, buf]);
  var keep = 0;
  if (this.encoding === 'utf8') {
    keep = utf8Incomplete(buf);
  } else if (this.encoding === 'utf16le') {
    keep = buf.length % 2;
    var end = buf.length - keep;
    if (end >= 2) {
      var unit = buf[end - 2] | (buf[end - 1] << 8);
      if (unit >= 0xd800 && unit <= 0xdbff) keep += 2;
    }
  } else if (this.encoding === 'base64') {
    keep = buf.length % 3;
  }
  this.pending = keep ? buf.slice(buf.length - keep) : null;
  return buf.toString(this.encoding, 0, buf.length - keep);
};

StringDecoder.prototype.end = function (chunk) {
  var out = chunk && chunk.length ? this.write(chunk) : '';
  if (this.pending && this.pending.length) out += this.pending.toString(this.encoding);
  this.pending = null;
  return out;
};

module.exports = { StringDecoder: StringDecoder };
