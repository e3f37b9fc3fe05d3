// Node's vm module running what agent_bench's script runs in the agent: the agent's own prelude (its path is the
// first argument) over a host function that parses the argument text and answers {"value": "LINUX"}, then rounds
// of whichOs() calls. Prints {"hostCallUs":…}: microseconds per call, the median of the rounds.
import fs from "node:fs";
import vm from "node:vm";

const [calls, rounds] = [Number(process.argv[3] ?? 10000), Number(process.argv[4] ?? 7)];
const prelude = fs.readFileSync(process.argv[2], "utf8");
let answered = 0;
const context = vm.createContext({
    __host: (name, args) => {
        JSON.parse(args);
        answered += 1;
        return JSON.stringify({ value: name === "whichOs" ? "LINUX" : null });
    },
});
vm.runInContext(prelude, context);
answered = 0; // The prelude's own calls.
const loop = new vm.Script(`(() => { for (let i = 0; i < ${calls}; i++) whichOs(); return whichOs(); })()`);
const times = [];
for (let round = 0; round < rounds; round++) {
    const started = process.hrtime.bigint();
    const value = loop.runInContext(context);
    times.push(Number(process.hrtime.bigint() - started) / 1000 / (calls + 1));
    if (value !== "LINUX") throw new Error(`whichOs() gave ${value}`);
}
if (answered !== rounds * (calls + 1)) throw new Error(`the host answered ${answered} calls`);
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ hostCallUs: times[Math.floor(times.length / 2)] }) + "\n");
