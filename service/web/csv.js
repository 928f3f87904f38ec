// What leaves the page: the rows shown as a CSV file, the free names on the clipboard.
import { say } from "./dom.js";

// One CSV field: a leading formula character gets a quote mark in front, so that a
// spreadsheet shows the text rather than running it; then RFC 4180 quoting.
function csvField(value) {
    let text = String(value);
    if (/^[=+\-@\t\r]/.test(text)) {
        text = "'" + text;
    }
    return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function csvText(rows) {
    const lines = [["域名", "ASCII 域名", "结果", "到期日", "状态", "注册商", "预计可注册", "来源"]];
    for (const row of rows) {
        const c = row.cells;
        lines.push([
            c.unicode.text,
            row.answer.name || "",
            c.verdict.text,
            c.expires.text,
            c.status.text,
            c.registrar.text,
            c.lapse.text,
            c.source.text,
        ]);
    }
    // A byte order mark, so that spreadsheet programs read the file as UTF-8.
    return "\ufeff" + lines.map((line) => line.map(csvField).join(",") + "\r\n").join("");
}

// Saves `rows` as domains-YYYYMMDD-HHMMSS.csv.
export function exportRows(rows) {
    const blob = new Blob([csvText(rows)], { type: "text/csv;charset=utf-8" });
    const link = document.createElement("a");
    const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
    link.href = URL.createObjectURL(blob);
    link.download = "domains-" + stamp + ".csv";
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// Puts the free names of `rows` on the clipboard, one per line.
export async function copyFree(rows) {
    const names = rows.filter((row) => row.verdict === "free").map((row) => row.cells.unicode.text);
    const text = names.join("\n") + "\n";
    try {
        await navigator.clipboard.writeText(text);
    } catch (error) {
        // No clipboard API (a page not on a secure origin): copy through a selection.
        const area = document.createElement("textarea");
        area.value = text;
        document.body.append(area);
        area.select();
        const copied = document.execCommand("copy");
        area.remove();
        if (!copied) {
            say("浏览器不允许复制到剪贴板", true);
            return;
        }
    }
    say("已复制 " + names.length + " 个未被注册的域名");
}
