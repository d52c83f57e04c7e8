'use strict';
// Wall time of transcribe() over one recording, fed as fast as the stream
// takes it, RUNS times in one process on one model: the cost of a decode
// through the addon, for comparing builds of it.
//
//   node bench/node_transcribe_time.js MODEL AUDIO [RUNS]
const path = require('path');
const tarnovox = require(path.join(__dirname, '..', 'node'));

const [modelPath, audioPath, runsText = '5'] = process.argv.slice(2);
(async () => {
  const model = new tarnovox.Model(modelPath, { threadsPerDecode: 2 });
  const audio = await tarnovox.readAudio(audioPath);
  const times = [];
  let text = '';
  for (let i = 0; i < Number(runsText); i++) {
    const start = process.hrtime.bigint();
    const finals = await tarnovox.transcribe(audio, { model, language: 'en' });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    text = finals.map((r) => r.text).join(' ');
  }
  times.sort((a, b) => a - b);
  console.log(`runs ${times.length} median_ms ${times[times.length >> 1].toFixed(0)} ` +
    `min_ms ${times[0].toFixed(0)} max_ms ${times[times.length - 1].toFixed(0)} text ${JSON.stringify(text)}`);
  model.close();
})();
