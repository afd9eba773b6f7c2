// Packed BCD: each byte holds two decimal digits, tens in the high nibble.
var Buffer = require('buffer').Buffer;

var table = [];
for (var i = 0; i < 100; i++) table.push(((i / 10) << 4) | (i % 10));

// encode(number[, length|buffer]): the number as an unsigned 32-bit integer, most
// significant pair first, right-aligned in the buffer; surplus high pairs are dropped.
function encode(number, length) {
  var n = number >>> 0;
  var pairs = [];
  while (n > 0) {
    pairs.push(table[n % 100]);
    n = Math.floor(n / 100);
  }
  var buf;
  if (Buffer.isBuffer(length)) {
    buf = length;
  } else {
    buf = Buffer.alloc(length === undefined ? pairs.length : length);
  }
  for (var k = 0; k < buf.length; k++) {
    buf[buf.length - 1 - k] = k < pairs.length ? pairs[k] : 0;
  }
  return buf;
}

// decode(buffer): the digits in order, high nibble first.
function decode(buf) {
  var value = 0;
  for (var i = 0; i < buf.length; i++) {
    var hi = buf[i] >> 4;
    var lo = buf[i] & 0x0f;
    if (hi > 9 || lo > 9) throw new Error('wrong buffer');
    value = value * 10 + hi;
    value = value * 10 + lo;
  }
  return value;
}

module.exports = { encode: encode, decode: decode };
