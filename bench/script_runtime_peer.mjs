// Node's vm module doing what script_runtime_bench measures of QuickJS: a new context running an empty script,
// and a call from the context into a host function with a small JSON argument and a JSON reply. Prints
// {"newContextUs":…,"hostCallUs":…}, microseconds per operation (medians of several rounds).
import vm from "node:vm";

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

function perOperation(operations, run) {
    const rounds = [];
    for (let round = 0; round < 7; round++) {
        const started = process.hrtime.bigint();
        run(operations);
        rounds.push(Number(process.hrtime.bigint() - started) / 1000 / operations);
    }
    return median(rounds);
}

const newContextUs = perOperation(200, (count) => {
    for (let i = 0; i < count; i++) vm.runInContext("", vm.createContext({}));
});

// The loop bound is a literal, as in script_runtime_bench's round: ten rounds of 1000 calls.
const host = (name, args) => JSON.stringify({ value: JSON.parse(args) });
const calls = new vm.Script(`
    for (let i = 0; i < 1000; i++) {
        const reply = JSON.parse(host("echo", JSON.stringify([{ text: "abc", n: i }])));
        if (reply.value[0].n !== i) throw new Error("wrong reply");
    }`);
const context = vm.createContext({ host });
const hostCallUs = perOperation(10000, () => {
    for (let round = 0; round < 10; round++) calls.runInContext(context);
});

process.stdout.write(JSON.stringify({ newContextUs, hostCallUs }) + "\n");
