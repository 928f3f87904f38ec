// A run: the names sent in POST /v1/check requests of at most the service's bulk limit, one
// after another; the NDJSON answers read as they arrive and shown in batches, one per
// animation frame; the progress, the registries' waits, and how the run ended.
import { $, say } from "./dom.js";
import { scheduleGrid } from "./grid.js";
import { clearRows, takeAnswer } from "./rows.js";
import { remember, saveResults, saveResultsSoon } from "./storage.js";
import { VERDICTS } from "./words.js";

// Rows added per animation frame at most, and the time a frame may spend on them.
const ROWS_PER_FRAME = 1000;
const FRAME_BUDGET_MS = 8;

function seconds(ms) {
    const s = ms / 1000;
    if (s < 60) {
        return s.toFixed(1) + " 秒";
    }
    const whole = Math.floor(s);
    return Math.floor(whole / 60) + " 分 " + String(whole % 60).padStart(2, "0") + " 秒";
}

// The names of the list last started that have no answer yet.
export function remaining(state) {
    return state.plan.filter((name) => !state.byInput.has(name));
}

export function showProgress(state) {
    const run = state.run;
    if (run) {
        $("bar").max = Math.max(run.total, 1);
        $("bar").value = run.done;
        $("done").textContent = run.done + " / " + run.total;
        $("elapsed").textContent = "用时 " + seconds(performance.now() - run.began);
    }
    VERDICTS.forEach((v) => ($("n-" + v).textContent = String(state.counts[v])));
    const any = state.rows.length > 0;
    $("export").disabled = !any;
    $("copy-free").disabled = state.counts.free === 0;
    $("retry").disabled = Boolean(run) || state.counts.unknown === 0;
    $("resume").disabled = Boolean(run) || state.plan.length === state.byInput.size ||
        remaining(state).length === 0;
    showWaits(state);
}

// Registries that make names wait, as the stream says: "正在等待 whois.cnnic.cn，约 40 秒".
function showWaits(state) {
    const now = performance.now();
    const parts = [];
    for (const [registry, until] of state.waits) {
        const left = Math.ceil((until - now) / 1000);
        if (left <= 0 || !state.run) {
            state.waits.delete(registry);
        } else {
            parts.push("正在等待 " + registry + "，约 " + left + " 秒");
        }
    }
    const text = parts.join("；");
    if ($("wait").textContent !== text) {
        $("wait").textContent = text;
    }
}

async function errorText(response) {
    let detail = "";
    try {
        detail = (await response.json()).error || "";
    } catch (error) {
        // not JSON: the status alone says enough
    }
    if (response.status === 429) {
        const wait = response.headers.get("Retry-After");
        return "查询服务正忙" + (wait ? "，请 " + wait + " 秒后再试" : "，请稍后再试");
    }
    if (response.status === 403 || response.status === 421) {
        return "查询服务拒绝了这个页面的请求（" + response.status + "）";
    }
    if (response.status === 413) {
        return "一次发送的域名超过了查询服务的限制";
    }
    return "查询服务答复 " + response.status + (detail ? "：" + detail : "");
}

// Calls `take` with each line of an NDJSON body as it arrives.
async function readLines(body, take) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let rest = "";
    for (;;) {
        const { done, value } = await reader.read();
        if (done) {
            break;
        }
        rest += decoder.decode(value, { stream: true });
        const lines = rest.split("\n");
        rest = lines.pop();
        lines.forEach(take);
    }
    take(rest + decoder.decode());
}

// A line that carries "event" is news about the run, never an answer: a wait is shown, a
// heartbeat and events the page does not know are passed over.
function takeEvent(state, line) {
    if (line.event === "wait" && typeof line.registry === "string" && line.registry) {
        const wait = Number(line.seconds);
        // no names waiting any more, or no time: the wait is over
        if (Number.isFinite(wait) && wait > 0 && !(Number(line.waiting) <= 0)) {
            state.waits.set(line.registry.slice(0, 100),
                performance.now() + Math.min(wait, 86400) * 1000);
        } else {
            state.waits.delete(line.registry);
        }
        showWaits(state);
    }
}

function takeLine(state, line) {
    if (!line.trim()) {
        return;
    }
    let answer;
    try {
        answer = JSON.parse(line);
    } catch (error) {
        return; // a line the page cannot read is left out; the run then ends short and says so
    }
    if (!answer || typeof answer !== "object") {
        return;
    }
    if ("event" in answer) {
        takeEvent(state, answer);
        return;
    }
    if (typeof answer.input !== "string" || !("verdict" in answer)) {
        return;
    }
    const run = state.run;
    if (run && run.fresh) {
        // A new list: the old rows go once the service has answered, not before.
        run.fresh = false;
        clearRows(state);
        state.plan = run.plan;
        state.notes = run.notes;
    }
    state.pending.push(answer);
    askFrame(state);
}

// Shows the answers that came, as many as a frame's budget allows.
function frame(state) {
    state.frameAsked = false;
    const began = performance.now();
    let taken = 0;
    while (state.pending.length > taken && taken < ROWS_PER_FRAME) {
        takeAnswer(state, state.pending[taken++]);
        if (performance.now() - began > FRAME_BUDGET_MS) {
            break;
        }
    }
    state.pending.splice(0, taken);
    if (state.run) {
        state.run.done += taken;
    }
    if (taken > 0) {
        saveResultsSoon(state);
        scheduleGrid(state);
    }
    showProgress(state);
    if (!state.run) {
        // rows kept from before a reload: the progress of the list they belong to
        $("done").textContent = state.byInput.size + " / " + state.plan.length;
        $("bar").max = Math.max(state.plan.length, 1);
        $("bar").value = state.byInput.size;
    }
    if (state.pending.length > 0) {
        askFrame(state);
    } else if (state.run && state.run.over) {
        endRun(state);
    }
}

export function askFrame(state) {
    if (!state.frameAsked) {
        state.frameAsked = true;
        requestAnimationFrame(() => frame(state));
    }
}

// Sends `names` in requests of at most the service's bulk limit, one after another. A new
// list (`plan` given) replaces the table at its first answer; a retry or a resume keeps it.
export async function check(state, names, plan) {
    if (state.run || names.length === 0) {
        return;
    }
    const controller = new AbortController();
    const run = {
        controller,
        total: names.length,
        done: 0,
        began: performance.now(),
        fresh: Boolean(plan),
        plan: plan ? plan.names : state.plan,
        notes: plan ? plan.notes : state.notes,
    };
    state.run = run;
    run.ticker = setInterval(() => showProgress(state), 200);
    $("start").disabled = true;
    $("stop").disabled = false;
    say("正在查询 " + names.length + " 个域名");
    showProgress(state);
    for (let first = 0; first < names.length && !run.note; first += state.bulkMax) {
        const batch = names.slice(first, first + state.bulkMax);
        try {
            const response = await fetch("/v1/check", {
                method: "POST",
                headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
                body: JSON.stringify(batch),
                cache: "no-store",
                signal: controller.signal,
            });
            if (!response.ok) {
                run.note = [await errorText(response), true];
            } else {
                await readLines(response.body, (line) => takeLine(state, line));
            }
        } catch (error) {
            run.note = controller.signal.aborted
                ? ["已停止", false]
                : ["与查询服务的连接中断", true];
        }
    }
    run.over = true;
    askFrame(state); // ends the run once the rows that came are shown
}

function endRun(state) {
    const run = state.run;
    clearInterval(run.ticker);
    state.run = null;
    state.waits.clear();
    $("start").disabled = false;
    $("stop").disabled = true;
    showProgress(state);
    const missing = run.fresh ? run.total : remaining(state).length;
    const rest = missing > 0 ? "，" + missing + " 个域名没有结果" : "";
    if (run.controller.signal.aborted) {
        say("已停止" + rest + (missing > 0 && !run.fresh ? "，可以继续查询剩余域名" : ""));
    } else if (run.note) {
        say(run.note[0] + rest, run.note[1]);
    } else if (missing > 0) {
        say("查询服务中途断开" + rest, true);
    } else {
        say("查询完毕");
    }
    if (!run.fresh) {
        remember(state);
    }
    saveResults(state);
}

export function stop(state) {
    if (state.run) {
        state.run.controller.abort();
    }
}
