// Names made canonical, so that one name is one row, and the names a list and its suffixes
// make. Nothing here touches the page.

// Blanks, commas (Chinese ones too) and semicolons separate names.
export const SEPARATORS = /[\s,;\u3001\uff0c\uff1b]+/u;
// Full stops that IDNA reads as dots.
const IDEOGRAPHIC_DOTS = /[\u3002\uff0e\uff61]/gu;
// Names the page sends in one run at most, in requests of the service's bulk limit.
export const PAGE_MAX = 100000;

// RFC 3492 Punycode, encoding only: a label's A-label form, the key two spellings of one
// name share.
export function punycode(label) {
    const base = 36;
    const codes = Array.from(label, (c) => c.codePointAt(0));
    let out = codes.filter((c) => c < 0x80).map((c) => String.fromCharCode(c)).join("");
    const basic = out.length;
    let handled = basic;
    if (basic > 0) {
        out += "-";
    }
    const digit = (d) => String.fromCharCode(d + (d < 26 ? 97 : 22));
    const adapt = (delta, points, first) => {
        delta = first ? Math.floor(delta / 700) : delta >> 1;
        delta += Math.floor(delta / points);
        let k = 0;
        while (delta > 455) {
            delta = Math.floor(delta / 35);
            k += base;
        }
        return k + Math.floor((36 * delta) / (delta + 38));
    };
    let n = 128;
    let delta = 0;
    let bias = 72;
    while (handled < codes.length) {
        const m = Math.min(...codes.filter((c) => c >= n));
        delta += (m - n) * (handled + 1);
        n = m;
        for (const c of codes) {
            if (c < n) {
                ++delta;
            } else if (c === n) {
                let q = delta;
                for (let k = base; ; k += base) {
                    const t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
                    if (q < t) {
                        break;
                    }
                    out += digit(t + ((q - t) % (base - t)));
                    q = Math.floor((q - t) / (base - t));
                }
                out += digit(q);
                bias = adapt(delta, handled + 1, handled === basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return "xn--" + out;
}

// The A-label form of a canonical name: its key among the names to check.
export function nameKey(name) {
    return name
        .split(".")
        .map((label) => (/^[\x00-\x7f]*$/.test(label) ? label : punycode(label)))
        .join(".");
}

// One typed token as the name to send, by the rules the service and the command follow:
// compatibility forms folded (full-width letters and dots), every IDNA dot a dot, lower
// case, no trailing dot; a URL ("scheme://user@host:port/path", "host.tld/path") or an
// e-mail address ("user@host", "mailto:user@host") reduced to its host, with a note.
export function canonical(token) {
    let text = token.normalize("NFKC").replace(IDEOGRAPHIC_DOTS, ".").toLowerCase().trim();
    let from = "";
    if (text.startsWith("mailto:")) {
        text = text.slice(7);
        from = "email";
    }
    const hostOf = (authority) => authority.replace(/^.*@/, "").replace(/:\d*$/, "");
    const scheme = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/.exec(text);
    if (scheme) {
        text = hostOf(scheme[1]);
        from = "url";
    } else if (text.includes("@")) {
        text = text.slice(text.lastIndexOf("@") + 1);
        from = "email";
    } else if (/[/?#]/.test(text) && text.split(/[/?#]/, 1)[0].includes(".")) {
        text = hostOf(text.split(/[/?#]/, 1)[0]);
        from = "url";
    }
    if (text.length > 1 && text.endsWith(".")) {
        text = text.slice(0, -1);
    }
    return { name: text, note: from ? reducedNote(from, token) : "" };
}

export function reducedNote(from, original) {
    const what = from === "email" ? "电子邮件地址" : "网址";
    return "已从" + what + (original ? " " + original + " " : "") + "中取出域名";
}


// The names a typed list and the chosen suffixes make, each once, in canonical form. A token
// with a dot is a whole name; one without is a label, checked under every chosen suffix.
export function namesToCheck(text, suffixes) {
    const seen = new Set();
    const names = [];
    const notes = new Map();
    let labelsWithoutSuffix = 0;
    const add = (name, note) => {
        const key = nameKey(name);
        if (!seen.has(key)) {
            seen.add(key);
            names.push(name);
            if (note) {
                notes.set(name, note);
            }
        }
    };
    for (const token of text.split(SEPARATORS)) {
        if (!token) {
            continue;
        }
        const { name, note } = canonical(token);
        if (name.includes(".")) {
            add(name, note);
        } else if (suffixes.length === 0) {
            ++labelsWithoutSuffix;
        } else {
            suffixes.forEach((suffix) => add(name + "." + suffix, note));
        }
    }
    return { names, notes, labelsWithoutSuffix };
}
