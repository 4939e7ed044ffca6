// SPDX-License-Identifier: MIT
// An independent RTP-MIDI peer for the interoperability tests, driven by the
// test through its standard input and output. Every socket is bound to
// 127.0.0.1.
//
//   node rtpmidi_peer.js listen PORT           waits to be invited on PORT, PORT + 1
//   node rtpmidi_peer.js invite PORT TARGET    invites 127.0.0.1:TARGET
//
// Lines written: "READY", "CONNECTED", "SYNCED" (it has run a clock exchange
// of its own and will send MIDI), "MIDI <hex bytes>" per message received,
// "BYE" after SIGINT once its "BY" has gone out.
// Lines read: "SEND <hex>[;<hex>...]" sends the messages in one flush;
// "STATS" is answered with "STATS <in> <injournal> <out> <outjournal>": the
// RTP-MIDI data packets received and sent so far, and how many of each
// carried a recovery journal (the J flag).
'use strict';

const logger = require('rtpmidi/src/logger');
logger.level = 'error';
const Session = require('rtpmidi/src/Session');

const [mode, portText, targetText] = process.argv.slice(2);
const port = Number(portText);
const session = new Session(port, 'Node peer', 'Node peer', undefined, false);

function say(line) {
  process.stdout.write(`${line}\n`);
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

session.on('ready', () => {
  say('READY');
  if (mode === 'invite') session.connect({ address: '127.0.0.1', port: Number(targetText) });
});
session.on('streamAdded', () => say('CONNECTED'));
session.on('message', (deltaTime, message) => say(`MIDI ${hex(message)}`));
session.on('error', (error) => say(`ERROR ${error}`));

let synced = false;
const syncWatch = setInterval(() => {
  if (!synced && session.streams.some((s) => s.latency !== null && s.timeDifference !== null)) {
    synced = true;
    say('SYNCED');
  }
}, 20);

// RTP-MIDI data packets (RTP version 2, not a session command, which starts
// with FF FF): the J flag is the second bit of the MIDI command section.
const stats = { in: 0, inJournal: 0, out: 0, outJournal: 0 };
function isMidiPacket(bytes) {
  return bytes.length >= 13 && (bytes[0] & 0xc0) === 0x80 && (bytes[1] & 0x7f) === 0x61;
}
session.messageChannel.on('message', (bytes) => {
  if (!isMidiPacket(bytes)) return;
  stats.in += 1;
  if (bytes[12] & 0x40) stats.inJournal += 1;
});
const originalSend = session.messageChannel.send.bind(session.messageChannel);
session.messageChannel.send = (bytes, ...rest) => {
  if (Buffer.isBuffer(bytes) && isMidiPacket(bytes)) {
    stats.out += 1;
    if (bytes[12] & 0x40) stats.outJournal += 1;
  }
  return originalSend(bytes, ...rest);
};

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  let end;
  while ((end = input.indexOf('\n')) >= 0) {
    const line = input.slice(0, end).trim();
    input = input.slice(end + 1);
    if (line === 'STATS') {
      say(`STATS ${stats.in} ${stats.inJournal} ${stats.out} ${stats.outJournal}`);
    } else if (line.startsWith('SEND ')) {
      for (const message of line.slice(5).split(';')) {
        const bytes = message.trim().split(/\s+/).map((b) => parseInt(b, 16));
        session.sendMessage(0, bytes);
      }
    }
  }
});

let ending = false;
process.on('SIGINT', () => {
  if (ending) return;
  ending = true;
  clearInterval(syncWatch);
  setTimeout(() => process.exit(0), 2000).unref();
  session.end(() => {
    say('BYE');
    process.exit(0);
  });
});

session.controlChannel.bind(port, '127.0.0.1');
session.messageChannel.bind(port + 1, '127.0.0.1');
