// The label × suffix grid: one verdict per cell, for the first labels of the rows shown.
import { $ } from "./dom.js";
import { shown } from "./rows.js";

const GRID_LABELS = 2000;

// Builds the grid again soon, while it is shown.
export function scheduleGrid(state) {
    if (!$("grid").hidden && !state.timers.grid) {
        state.timers.grid = setTimeout(() => {
            state.timers.grid = 0;
            buildGrid(state);
        }, 500);
    }
}

function buildGrid(state) {
    const labels = new Map(); // label → Map suffix → row
    const suffixes = [];
    const seenSuffix = new Set();
    for (const row of state.rows) {
        if (!shown(state, row)) {
            continue;
        }
        const name = row.cells.unicode.text;
        const dot = name.indexOf(".");
        const label = dot < 0 ? name : name.slice(0, dot);
        const suffix = dot < 0 ? "" : name.slice(dot + 1);
        if (!seenSuffix.has(suffix)) {
            seenSuffix.add(suffix);
            suffixes.push(suffix);
        }
        if (!labels.has(label)) {
            if (labels.size >= GRID_LABELS) {
                continue;
            }
            labels.set(label, new Map());
        }
        labels.get(label).set(suffix, row);
    }
    const table = document.createElement("table");
    const head = table.createTHead().insertRow();
    const corner = document.createElement("th");
    corner.textContent = "名称";
    head.append(corner);
    for (const suffix of suffixes) {
        const th = document.createElement("th");
        th.scope = "col";
        th.textContent = "." + suffix;
        head.append(th);
    }
    const body = table.createTBody();
    for (const [label, bySuffix] of labels) {
        const tr = body.insertRow();
        const th = document.createElement("th");
        th.scope = "row";
        th.textContent = label;
        tr.append(th);
        for (const suffix of suffixes) {
            const cell = tr.insertCell();
            const row = bySuffix.get(suffix);
            if (row) {
                cell.className = "v-" + row.verdict;
                cell.textContent = row.cells.verdict.text;
                cell.title = row.cells.unicode.text +
                    (row.cells.status.text ? "：" + row.cells.status.text : "");
            }
        }
    }
    const parts = [table];
    if (labels.size >= GRID_LABELS) {
        const more = document.createElement("p");
        more.textContent = "只显示前 " + GRID_LABELS + " 个名称";
        parts.push(more);
    }
    $("grid").replaceChildren(...parts);
}

export function toggleGrid(state) {
    const on = $("grid").hidden;
    $("grid").hidden = !on;
    $("results").hidden = on;
    $("grid-view").setAttribute("aria-pressed", String(on));
    if (on) {
        buildGrid(state);
    } else {
        $("grid").replaceChildren();
    }
}
