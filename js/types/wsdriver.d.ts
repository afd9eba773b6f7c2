// Editor support for wsdriver handler scripts: the globals every script sees and the
// shapes of the handlers' arguments and results. Use it from a jsconfig.json with
// "checkJs": true (see docs/scripts.md, "Editor support"), and annotate each handler:
//
//   /** @type {WsDriver.ParseHandler} */
//   function handler(client, data) { ... }
//
// The libraries of the runtime that are not described here (lodash, CryptoJS, moment,
// xmlJs, formulajs, iconv) are typed as `any`.

declare namespace WsDriver {
  /** A tag value in a parse result. Numbers are converted by the tag's rules; strings are
   *  published unchanged; booleans as 1 and 0; null and undefined are left out; a Buffer
   *  becomes base64 text and a Date its ISO text. */
  type TagValue = number | string | boolean | null | undefined | Buffer | Date;

  /** One device reading returned by a parse handler. */
  interface ParseResult {
    /** The device's custom identifier (customID), not its platform id. */
    id: string;
    /** Milliseconds since 1970, a whole number; left out or 0: the time of publishing. */
    time?: number;
    /** Tag id -> value. Keys that are no tag of the device are dropped. */
    values: { [tag: string]: TagValue };
  }

  /** What client.send and a command handler accept. */
  type Message = Buffer | { messageType?: number; data: Buffer };

  /** The table's connection; also the global `client`. */
  interface Client {
    /** Queues a message on the table's connection: a Buffer (text), or an object with
     *  messageType 1 (text) or 2 (binary) and its data. Never throws: undefined once
     *  queued, else the reason nothing was sent (not connected, queue full, ...). */
    send(data: Message): string | undefined;
  }

  /** One operation of a command. */
  interface CommandOp {
    param: string;
    /** 1 text, 2 binary: how the handler's Buffer result is sent. */
    messageType: number;
    value: string;
  }

  /** The command content a command handler receives. */
  interface Command {
    name: string;
    showName: string;
    ops: CommandOp[];
    params: { [key: string]: unknown } | null;
  }

  /** `parseHandler`: called for every message received; data holds its bytes (text and
   *  binary messages alike). Return [] when there is nothing to publish. */
  type ParseHandler = (client: Client, data: Buffer) => Array<ParseResult | null>;
  /** `connectionHandler`: true when reading starts on a new connection, false when it ends.
   *  The result is ignored. */
  type ConnectionHandler = (client: Client, connected: boolean) => void;
  /** `commandHandler`: returns the message to write for the command. deviceId is the
   *  device's custom identifier. */
  type CommandHandler = (
    client: Client,
    serialNo: string,
    table: string,
    deviceId: string,
    command: Command,
  ) => Message;
  /** A timer's script: called every interval while connected, with the table's custom
   *  identifiers. The result is ignored. */
  type TimerHandler = (client: Client, deviceIds: string[]) => void;

  interface Logger {
    /** Written only when the driver logs at debug level (log.level 5). */
    Debug(...args: unknown[]): void;
    Info(...args: unknown[]): void;
    Warn(...args: unknown[]): void;
    Error(...args: unknown[]): void;
  }

  interface Crc {
    /** CRC-16/MODBUS. */
    checksumModbus(data: Buffer): number;
    /** The driver's own 16-bit checksum (see the guide); poly as for the device. */
    checksum16(data: Buffer, poly: number): number;
    /** Reflected CRC-32, poly in bit-reversed notation (0xEDB88320 gives CRC-32). */
    checksum32(data: Buffer, poly: number): number;
    /** Reflected CRC-64; results beyond 2^53 lose their low bits. */
    checksum64(data: Buffer, poly: number): number;
  }

  interface ApiLib {
    /** Blocks the handler (and the whole table) for ms milliseconds; counts towards
     *  script.timeout. */
    SleepMill(ms: number): void;
  }

  interface Bcd {
    /** The number's decimal digits, two per byte, right-aligned in length bytes. */
    encode(value: number, length?: number): Buffer;
    /** Throws "wrong buffer" on a nibble above 9. */
    decode(data: Buffer): number;
  }

  interface Console {
    /** To standard output, prefixed with the local date and time. */
    log(...args: unknown[]): void;
    info(...args: unknown[]): void;
    debug(...args: unknown[]): void;
    /** An information record of the driver's log, without table or module. */
    warn(...args: unknown[]): void;
    error(...args: unknown[]): void;
  }

  type Encoding = "utf8" | "utf-8" | "hex" | "base64" | "ascii" | "latin1" | "binary" | "ucs2" | "utf16le";
}

/** Bytes: the `buffer` package 6.0.3, Node's Buffer API. */
interface Buffer extends Uint8Array {
  readonly length: number;
  write(string: string, offset?: number, length?: number, encoding?: WsDriver.Encoding): number;
  toString(encoding?: WsDriver.Encoding, start?: number, end?: number): string;
  toJSON(): { type: "Buffer"; data: number[] };
  equals(other: Uint8Array): boolean;
  compare(target: Uint8Array, targetStart?: number, targetEnd?: number, sourceStart?: number, sourceEnd?: number): number;
  copy(target: Uint8Array, targetStart?: number, sourceStart?: number, sourceEnd?: number): number;
  slice(start?: number, end?: number): Buffer;
  subarray(start?: number, end?: number): Buffer;
  readUIntLE(offset: number, byteLength: number): number;
  readUIntBE(offset: number, byteLength: number): number;
  readIntLE(offset: number, byteLength: number): number;
  readIntBE(offset: number, byteLength: number): number;
  readUInt8(offset?: number): number;
  readUInt16LE(offset?: number): number;
  readUInt16BE(offset?: number): number;
  readUInt32LE(offset?: number): number;
  readUInt32BE(offset?: number): number;
  readInt8(offset?: number): number;
  readInt16LE(offset?: number): number;
  readInt16BE(offset?: number): number;
  readInt32LE(offset?: number): number;
  readInt32BE(offset?: number): number;
  readBigUInt64LE(offset?: number): bigint;
  readBigUInt64BE(offset?: number): bigint;
  readBigInt64LE(offset?: number): bigint;
  readBigInt64BE(offset?: number): bigint;
  readFloatLE(offset?: number): number;
  readFloatBE(offset?: number): number;
  readDoubleLE(offset?: number): number;
  readDoubleBE(offset?: number): number;
  writeUIntLE(value: number, offset: number, byteLength: number): number;
  writeUIntBE(value: number, offset: number, byteLength: number): number;
  writeIntLE(value: number, offset: number, byteLength: number): number;
  writeIntBE(value: number, offset: number, byteLength: number): number;
  writeUInt8(value: number, offset?: number): number;
  writeUInt16LE(value: number, offset?: number): number;
  writeUInt16BE(value: number, offset?: number): number;
  writeUInt32LE(value: number, offset?: number): number;
  writeUInt32BE(value: number, offset?: number): number;
  writeInt8(value: number, offset?: number): number;
  writeInt16LE(value: number, offset?: number): number;
  writeInt16BE(value: number, offset?: number): number;
  writeInt32LE(value: number, offset?: number): number;
  writeInt32BE(value: number, offset?: number): number;
  writeBigUInt64LE(value: bigint, offset?: number): number;
  writeBigUInt64BE(value: bigint, offset?: number): number;
  writeBigInt64LE(value: bigint, offset?: number): number;
  writeBigInt64BE(value: bigint, offset?: number): number;
  writeFloatLE(value: number, offset?: number): number;
  writeFloatBE(value: number, offset?: number): number;
  writeDoubleLE(value: number, offset?: number): number;
  writeDoubleBE(value: number, offset?: number): number;
  swap16(): Buffer;
  swap32(): Buffer;
  swap64(): Buffer;
  fill(value: string | number | Uint8Array, offset?: number, end?: number, encoding?: WsDriver.Encoding): this;
  indexOf(value: string | number | Uint8Array, byteOffset?: number, encoding?: WsDriver.Encoding): number;
  lastIndexOf(value: string | number | Uint8Array, byteOffset?: number, encoding?: WsDriver.Encoding): number;
  includes(value: string | number | Uint8Array, byteOffset?: number, encoding?: WsDriver.Encoding): boolean;
}

interface BufferConstructor {
  readonly prototype: Buffer;
  from(data: string, encoding?: WsDriver.Encoding): Buffer;
  from(data: ArrayLike<number> | Uint8Array): Buffer;
  from(data: ArrayBuffer, byteOffset?: number, length?: number): Buffer;
  alloc(size: number, fill?: string | number | Uint8Array, encoding?: WsDriver.Encoding): Buffer;
  allocUnsafe(size: number): Buffer;
  isBuffer(value: unknown): value is Buffer;
  isEncoding(encoding: string): boolean;
  byteLength(value: string | Uint8Array | ArrayBuffer, encoding?: WsDriver.Encoding): number;
  concat(list: readonly Uint8Array[], totalLength?: number): Buffer;
  compare(a: Uint8Array, b: Uint8Array): number;
}

declare var Buffer: BufferConstructor;

/** The table's connection (also every handler's first argument). */
declare var client: WsDriver.Client;
/** The driver's log; records carry the table and the handler kind. */
declare var logger: WsDriver.Logger;
declare var crc: WsDriver.Crc;
declare var apilib: WsDriver.ApiLib;
declare var bcd: WsDriver.Bcd;
declare var console: WsDriver.Console;
/** An empty object of this runtime, for values kept between calls. */
declare var _state: { [key: string]: any };
/** "util" and "console" are built in; any other name is loaded as a script or JSON file. */
declare function require(name: string): any;

declare var _: any;
declare var lodash: any;
declare var CryptoJS: any;
declare var cryptoJs: any;
declare var moment: any;
declare var xmlJs: any;
declare var formulajs: any;
declare var formulajsformulajs: any;
declare var iconv: any;
declare var iconvLite: any;

/** Built in: require("util"). */
declare module "util" {
  /** printf-like: %s %d %i %f %j %o %O %c %%; the remaining arguments appended. */
  function format(format?: unknown, ...args: unknown[]): string;
  function inspect(value: unknown, depth?: number): string;
}
/** Built in: require("console"), the same object as the global console. */
declare module "console" {
  const console: WsDriver.Console;
  export = console;
}
