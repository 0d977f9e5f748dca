// The interactive console of kiv: a line editor (key bindings, history,
// completion, syntax colouring), evaluation of each complete command and
// coloured printing of its result. Compiled to bytecode at build time and
// started by the shell when it has no script or expression, or with -i.
import * as std from "std";
import * as os from "os";

var g = globalThis;

/* console state */
var history = [];
var clip_board = "";
var prompt = "";
var plen = 0;
var ps1 = "kiv > ";
var ps2 = "  ... ";
var utf8 = true;
var show_time = false;
var show_colors = true;
var eval_time = 0;
var mexpr = "";
var level = 0;
var cmd = "";
var cursor_pos = 0;
var last_cmd = "";
var last_cursor_pos = 0;
var quote_flag = false;
var utf8_state = 0;
var utf8_val = 0;
var term_cursor_x = 0;   /* cells from the start of the prompt's row */
var hex_mode = false;
var eval_mode = "std";
var term_width = 80;

/* line editor internals */
var term_fd;
var term_buf = new Uint8Array(256);
var readline_keys = "";
var readline_state = 0;
var readline_cb = null;
var this_fun = null;
var last_fun = null;
var history_index = 0;
var history_saved = "";

var colors = {
    none:           "\x1b[0m",
    black:          "\x1b[30m",
    red:            "\x1b[31m",
    green:          "\x1b[32m",
    yellow:         "\x1b[33m",
    blue:           "\x1b[34m",
    magenta:        "\x1b[35m",
    cyan:           "\x1b[36m",
    white:          "\x1b[37m",
    gray:           "\x1b[30;1m",
    grey:           "\x1b[30;1m",
    bright_red:     "\x1b[31;1m",
    bright_green:   "\x1b[32;1m",
    bright_yellow:  "\x1b[33;1m",
    bright_blue:    "\x1b[34;1m",
    bright_magenta: "\x1b[35;1m",
    bright_cyan:    "\x1b[36;1m",
    bright_white:   "\x1b[37;1m",
};

var styles = {
    "default":    "bright_green",
    "comment":    "white",
    "string":     "bright_cyan",
    "regex":      "cyan",
    "number":     "green",
    "keyword":    "bright_white",
    "function":   "bright_yellow",
    "type":       "bright_magenta",
    "identifier": "bright_green",
    "error":      "red",
    "result":     "bright_white",
    "error_msg":  "bright_red",
};

var js_keywords = "|break|case|catch|continue|debugger|default|delete|do|" +
    "else|finally|for|function|if|in|instanceof|new|" +
    "return|switch|this|throw|try|typeof|while|with|" +
    "class|const|enum|import|export|extends|super|" +
    "implements|interface|let|package|private|protected|" +
    "public|static|yield|" +
    "undefined|null|true|false|Infinity|NaN|" +
    "eval|arguments|" +
    "await|";
var js_no_regex = "|this|super|undefined|null|true|false|Infinity|NaN|arguments|";
var js_types = "|void|var|";

/* output */

function puts(s) {
    std.puts(s);
}

function color(name) {
    return show_colors ? colors[name] : "";
}

function flush() {
    std.out.flush();
}

/* characters */

function is_trailing_surrogate(c) {
    var d = c.charCodeAt(0);
    return d >= 0xdc00 && d < 0xe000;
}

function is_word(c) {
    return (c >= "a" && c <= "z") || (c >= "A" && c <= "Z") ||
        (c >= "0" && c <= "9") || c === "_" || c === "$" ||
        (c.length > 0 && c.charCodeAt(0) >= 0x80 && !/\s/.test(c));
}

function is_digit(c) {
    return c >= "0" && c <= "9";
}

/* the number of code points (a surrogate pair is one) */
function ucs_length(str) {
    var n = 0;
    for (var i = 0; i < str.length; i++) {
        if (!is_trailing_surrogate(str.charAt(i)))
            n++;
    }
    return n;
}

/* the generated table of display widths (see unicode_width_table at the end),
   read when the first character beyond ASCII is met */
var width_table = null;

/* the cells a code point takes on the terminal: 2 for wide and fullwidth
   characters, 0 for combining marks, the zero width joiner and variation
   selectors, 1 for the rest */
function char_width(cp) {
    if (cp < 0x7f)
        return 1;
    if (!width_table)
        width_table = unicode_width_table();
    var b = width_table.bounds;
    var lo = 0, hi = b.length - 1;
    while (lo < hi) {
        var mid = (lo + hi + 1) >> 1;
        if (b[mid] <= cp)
            lo = mid;
        else
            hi = mid - 1;
    }
    return width_table.widths.charCodeAt(lo) - 48;
}

/* lays out str from the cell x (counted from the start of the prompt's row)
   at the terminal width: a wide character that would straddle the right
   margin goes to the next row, and the cell it leaves is written blank so
   that nothing old shows there. Returns the text to write and the cell after
   it. */
function fit_text(str, x) {
    var w = term_width;
    var text = "";
    for (var i = 0; i < str.length;) {
        var cp = str.codePointAt(i);
        var n = cp > 0xffff ? 2 : 1;
        var cw = char_width(cp);
        if (cw === 2 && w > 1 && x % w === w - 1) {
            text += " ";
            x++;
        }
        text += str.substring(i, i + n);
        x += cw;
        i += n;
    }
    return { text: text, x: x };
}

/* the cells str takes when written alone from the start of a row */
function str_width(str) {
    return fit_text(str, 0).x;
}

/* terminal */

function print_csi(n, code) {
    puts("\x1b[" + (n !== 1 ? n : "") + code);
}

/* moves the terminal cursor to the cell `target` counted from the start of
   the prompt's row, wrapping at the terminal width */
function move_cursor(target) {
    var w = term_width;
    var dy = Math.floor(target / w) - Math.floor(term_cursor_x / w);
    var dx = (target % w) - (term_cursor_x % w);
    if (dy < 0)
        print_csi(-dy, "A");
    else if (dy > 0)
        print_csi(dy, "B");
    if (dx < 0)
        print_csi(-dx, "D");
    else if (dx > 0)
        print_csi(dx, "C");
    term_cursor_x = target;
}

/* after text that ends exactly at the right margin, the terminal waits to
   wrap: make it wrap now so that the cursor is where we count it */
function fix_wrap() {
    if (term_cursor_x > 0 && term_cursor_x % term_width === 0)
        puts(" \r");
}

/* writes str from index start, laid out from the cell x, in the colours of
   its styles; returns the cell after it */
function print_color_text(str, start, style_names, x) {
    var i, j;
    for (j = start; j < str.length;) {
        var style = style_names[i = j];
        while (++j < str.length && style_names[j] === style)
            continue;
        var r = fit_text(str.substring(i, j), x);
        puts(color(styles[style] || "none"));
        puts(r.text);
        puts(color("none"));
        x = r.x;
    }
    return x;
}

/* the cell where the character at pos in the command is drawn (after the
   last one: where the cursor waits) */
function cell_of(pos) {
    var x = fit_text(cmd.substring(0, pos), plen).x;
    var w = term_width;
    if (pos < cmd.length && w > 1 && x % w === w - 1 && char_width(cmd.codePointAt(pos)) === 2)
        x++;
    return x;
}

function update() {
    if (cmd !== last_cmd) {
        move_cursor(plen);
        if (show_colors) {
            /* colour a continuation line in the light of the lines before it */
            var text = mexpr !== "" ? mexpr + "\n" + cmd : cmd;
            var r = colorize_js(text);
            term_cursor_x = print_color_text(text, text.length - cmd.length, r.styles, plen);
        } else {
            var f = fit_text(cmd, plen);
            puts(f.text);
            term_cursor_x = f.x;
        }
        fix_wrap();
        puts("\x1b[J");
        last_cmd = cmd;
    }
    move_cursor(cell_of(cursor_pos));
    last_cursor_pos = cursor_pos;
    flush();
}

function print_prompt() {
    puts(prompt);
    term_cursor_x = plen = str_width(prompt);
    fix_wrap();
    last_cmd = "";
    last_cursor_pos = 0;
}

/* editing operations */

function insert(str) {
    if (str) {
        cmd = cmd.substring(0, cursor_pos) + str + cmd.substring(cursor_pos);
        cursor_pos += str.length;
    }
}

function quoted_insert() {
    quote_flag = true;
}

function abort() {
    cmd = "";
    cursor_pos = 0;
}

function alert() {
}

function beginning_of_line() {
    cursor_pos = 0;
}

function end_of_line() {
    cursor_pos = cmd.length;
}

/* where the character ending at pos starts, and where the one starting at
   pos ends: a character is one code point (a surrogate pair is one) with the
   zero-width marks that follow it, so that the cursor never stops between a
   letter and its accent */
function char_start_before(pos) {
    do {
        pos--;
        if (pos > 0 && is_trailing_surrogate(cmd.charAt(pos)))
            pos--;
    } while (pos > 0 && char_width(cmd.codePointAt(pos)) === 0);
    return pos;
}

function char_end_after(pos) {
    do {
        pos++;
        if (pos < cmd.length && is_trailing_surrogate(cmd.charAt(pos)))
            pos++;
    } while (pos < cmd.length && char_width(cmd.codePointAt(pos)) === 0);
    return pos;
}

function forward_char() {
    if (cursor_pos < cmd.length)
        cursor_pos = char_end_after(cursor_pos);
}

function backward_char() {
    if (cursor_pos > 0)
        cursor_pos = char_start_before(cursor_pos);
}

function skip_word_forward(pos) {
    while (pos < cmd.length && !is_word(cmd.charAt(pos)))
        pos++;
    while (pos < cmd.length && is_word(cmd.charAt(pos)))
        pos++;
    return pos;
}

function skip_word_backward(pos) {
    while (pos > 0 && !is_word(cmd.charAt(pos - 1)))
        pos--;
    while (pos > 0 && is_word(cmd.charAt(pos - 1)))
        pos--;
    return pos;
}

function forward_word() {
    cursor_pos = skip_word_forward(cursor_pos);
}

function backward_word() {
    cursor_pos = skip_word_backward(cursor_pos);
}

function accept_line() {
    move_cursor(cell_of(cmd.length));
    puts("\n");
    history_add(cmd);
    return -1;
}

function history_add(str) {
    if (str && str.trim() !== "" && str !== history[history.length - 1])
        history.push(str);
    history_index = history.length;
}

function history_go(index) {
    if (history_index === history.length)
        history_saved = cmd;
    history_index = index;
    cmd = index === history.length ? history_saved : history[index];
}

function previous_history() {
    if (history_index > 0) {
        history_go(history_index - 1);
        cursor_pos = cmd.length;
    }
}

function next_history() {
    if (history_index < history.length) {
        history_go(history_index + 1);
        cursor_pos = cmd.length;
    }
}

/* finds the next entry in direction dir that starts with the text before
   the cursor; the cursor stays after that text */
function history_search(dir) {
    var pos = cursor_pos;
    var prefix = cmd.substring(0, pos);
    for (var i = history_index + dir; i >= 0 && i < history.length; i += dir) {
        if (history[i].startsWith(prefix) && history[i] !== cmd) {
            history_go(i);
            cursor_pos = pos;
            return;
        }
    }
}

function history_search_backward() {
    return history_search(-1);
}

function history_search_forward() {
    return history_search(1);
}

function delete_char_dir(dir) {
    var start = dir < 0 ? char_start_before(cursor_pos) : cursor_pos;
    if (start >= 0 && start < cmd.length) {
        cmd = cmd.substring(0, start) + cmd.substring(char_end_after(start));
        cursor_pos = start;
    }
}

function delete_char() {
    delete_char_dir(1);
}

function control_d() {
    if (cmd.length === 0) {
        puts("\n");
        flush();
        std.exit(0);
    }
    delete_char_dir(1);
}

function backward_delete_char() {
    delete_char_dir(-1);
}

/* swaps the characters before and at the cursor (at the end of the line,
   the last two) and moves past them */
function transpose_chars() {
    var pos = cursor_pos;
    if (pos === cmd.length)
        pos = char_start_before(pos);
    var start = char_start_before(pos);
    if (start < 0 || pos >= cmd.length)
        return;
    var end = char_end_after(pos);
    cmd = cmd.substring(0, start) + cmd.substring(pos, end) + cmd.substring(start, pos) + cmd.substring(end);
    cursor_pos = end;
}

function transpose_words() {
    var p1 = skip_word_backward(cursor_pos);
    var p2 = skip_word_forward(p1);
    var p4 = skip_word_forward(cursor_pos);
    var p3 = skip_word_backward(p4);
    if (p1 < p2 && p2 <= cursor_pos && cursor_pos <= p3 && p3 < p4) {
        cmd = cmd.substring(0, p1) + cmd.substring(p3, p4) + cmd.substring(p2, p3) +
            cmd.substring(p1, p2) + cmd.substring(p4);
        cursor_pos = p4;
    }
}

/* applies a case change to the text from the cursor to the end of the word;
   the cursor goes after the changed text, which may be longer ("ß" -> "SS") */
function change_case_word(convert) {
    var end = skip_word_forward(cursor_pos);
    var changed = convert(cmd.substring(cursor_pos, end));
    cmd = cmd.substring(0, cursor_pos) + changed + cmd.substring(end);
    cursor_pos += changed.length;
}

function upcase_word() {
    change_case_word(function (s) { return s.toUpperCase(); });
}

function downcase_word() {
    change_case_word(function (s) { return s.toLowerCase(); });
}

/* removes [start, end) into the clip board; consecutive kills add to it */
function kill_region(start, end, dir) {
    var s = cmd.substring(start, end);
    if (last_fun !== kill_region)
        clip_board = s;
    else if (dir < 0)
        clip_board = s + clip_board;
    else
        clip_board = clip_board + s;
    cmd = cmd.substring(0, start) + cmd.substring(end);
    if (cursor_pos > end)
        cursor_pos -= end - start;
    else if (cursor_pos > start)
        cursor_pos = start;
    this_fun = kill_region;
}

function kill_line() {
    kill_region(cursor_pos, cmd.length, 1);
}

function backward_kill_line() {
    kill_region(0, cursor_pos, -1);
}

function kill_word() {
    kill_region(cursor_pos, skip_word_forward(cursor_pos), 1);
}

function backward_kill_word() {
    kill_region(skip_word_backward(cursor_pos), cursor_pos, -1);
}

function yank() {
    insert(clip_board);
}

function control_c() {
    if (last_fun === control_c) {
        puts("\n");
        flush();
        std.exit(0);
    }
    move_cursor(cell_of(cmd.length));
    puts("\n(Press Ctrl-C again to quit)\n");
    print_prompt();
}

/* ^X: drop the command being typed, continuation lines included */
function reset() {
    move_cursor(cell_of(cmd.length));
    puts("\n");
    mexpr = "";
    level = 0;
    cmd = "";
    cursor_pos = 0;
    return -2;
}

/* completion */

function get_context_word(line, pos) {
    var s = "";
    while (pos > 0 && is_word(line.charAt(pos - 1))) {
        pos--;
        s = line.charAt(pos) + s;
    }
    return s;
}

/* the object whose properties complete the word ending at pos */
function get_context_object(line, pos) {
    if (pos <= 0)
        return g;
    var c = line.charAt(pos - 1);
    if (pos === 1 && c === "\\")
        return undefined;
    if (c !== ".")
        return " \t\n~!%^&*(-+={[|:;,<>?/".indexOf(c) >= 0 ? g : undefined;
    pos--;
    c = line.charAt(pos - 1);
    switch (c) {
    case "'":
    case "\"":
    case "`":
        return "a";
    case "]":
        return [];
    case "}":
        return {};
    case "/":
        return / /;
    }
    if (!is_word(c))
        return undefined;
    var base = get_context_word(line, pos);
    if (is_digit(base.charAt(0)))
        return isNaN(+base) ? undefined : +base;
    var obj = get_context_object(line, pos - base.length);
    if (obj === null || obj === undefined)
        return obj;
    try {
        if (obj === g && !(base in g))
            return (0, eval)(base); /* a lexical global (let, const, class) */
        return obj[base];
    } catch (e) {
        return undefined;
    }
}

/* a leading "~" (alone or before a "/") stands for the home folder */
function expand_home(path) {
    if (path !== "~" && !path.startsWith("~/"))
        return path;
    var home = std.getenv("HOME");
    return home ? home + path.substring(1) : path;
}

/* the names in the folder of the path typed so far that complete its last
   part, folders marked with a trailing "/"; names starting with a dot only
   when the typed part does */
function get_file_completions(typed) {
    if (typed === "~")
        return { tab: ["~/"], pos: 1, ctx: null };
    var slash = typed.lastIndexOf("/");
    var dir = expand_home(typed.substring(0, slash + 1));
    var base = typed.substring(slash + 1);
    var found = [];
    var r = os.readdir(dir === "" ? "." : dir);
    var names = r[1] === 0 ? r[0] : [];
    for (var i = 0; i < names.length; i++) {
        var name = names[i];
        if (name === "." || name === ".." || !name.startsWith(base) ||
            (name.charAt(0) === "." && base.charAt(0) !== "."))
            continue;
        var st = os.stat(dir + name);
        if (st[1] === 0 && (st[0].mode & os.S_IFMT) === os.S_IFDIR)
            name += "/";
        found.push(name);
    }
    found.sort();
    return { tab: found, pos: base.length, ctx: null };
}

function get_completions(line, pos) {
    /* the argument of \load is a path: complete it from the file system */
    var load = mexpr === "" ? /^\s*\\load\s+/.exec(line) : null;
    if (load && load[0].length <= pos)
        return get_file_completions(line.substring(load[0].length, pos));
    var word = get_context_word(line, pos);
    var ctx_obj = get_context_object(line, pos - word.length);
    var found = [];
    var seen = {};
    /* walk the object and its prototypes, bounded; a proxy's traps may
       throw at any step, which ends the walk */
    for (var i = 0, obj = ctx_obj; i < 16 && obj !== null && obj !== undefined; i++) {
        var names;
        try {
            names = Object.getOwnPropertyNames(obj);
        } catch (e) {
            break;
        }
        for (var j = 0; j < names.length; j++) {
            var name = names[j];
            if (typeof name === "string" && String(+name) !== name &&
                name.startsWith(word) && !seen[name]) {
                seen[name] = true;
                found.push(name);
            }
        }
        try {
            obj = Object.getPrototypeOf(Object(obj));
        } catch (e) {
            break;
        }
    }
    if (ctx_obj === g) {
        var words = (js_keywords + js_types.substring(1)).split("|");
        for (var k = 0; k < words.length; k++) {
            var w = words[k];
            if (w && w.startsWith(word) && !seen[w]) {
                seen[w] = true;
                found.push(w);
            }
        }
    }
    found.sort();
    return { tab: found, pos: word.length, ctx: ctx_obj };
}

function completion() {
    var res = get_completions(cmd, cursor_pos);
    var tab = res.tab;
    if (tab.length === 0)
        return;
    var s = tab[0], len;
    for (var i = 1; i < tab.length; i++) {
        var t = tab[i];
        for (len = 0; len < s.length && len < t.length && s[len] === t[len]; len++)
            continue;
        s = s.substring(0, len);
    }
    /* the common part never ends inside a surrogate pair */
    if (s.length > res.pos && s.length < tab[0].length && is_trailing_surrogate(tab[0].charAt(s.length)))
        s = s.substring(0, s.length - 1);
    insert(s.substring(res.pos));
    if (last_fun === completion && tab.length > 1) {
        /* second Tab in a row: list the candidates in columns */
        var max_width = 0;
        for (i = 0; i < tab.length; i++)
            max_width = Math.max(max_width, str_width(tab[i]));
        max_width += 2;
        var cols = Math.max(1, Math.floor((term_width - 1) / max_width));
        var rows = Math.ceil(tab.length / cols);
        move_cursor(cell_of(cmd.length));
        puts("\n");
        for (var row = 0; row < rows; row++) {
            for (var col = 0; col < cols; col++) {
                var idx = col * rows + row;
                if (idx >= tab.length)
                    break;
                var item = tab[idx];
                if (col !== cols - 1 && idx + rows < tab.length)
                    item += " ".repeat(max_width - str_width(item));
                puts(item);
            }
            puts("\n");
        }
        print_prompt();
    }
}

/* key bindings */

var commands = {
    "\x01":    beginning_of_line,     /* ^A */
    "\x02":    backward_char,         /* ^B */
    "\x03":    control_c,             /* ^C */
    "\x04":    control_d,             /* ^D */
    "\x05":    end_of_line,           /* ^E */
    "\x06":    forward_char,          /* ^F */
    "\x07":    abort,                 /* ^G */
    "\x08":    backward_delete_char,  /* ^H */
    "\x09":    completion,            /* ^I */
    "\x0a":    accept_line,           /* ^J */
    "\x0b":    kill_line,             /* ^K */
    "\x0d":    accept_line,           /* ^M */
    "\x0e":    next_history,          /* ^N */
    "\x10":    previous_history,      /* ^P */
    "\x11":    quoted_insert,         /* ^Q */
    "\x12":    alert,                 /* ^R */
    "\x13":    alert,                 /* ^S */
    "\x14":    transpose_chars,       /* ^T */
    "\x18":    reset,                 /* ^X */
    "\x19":    yank,                  /* ^Y */
    "\x1bOA":  previous_history,
    "\x1bOB":  next_history,
    "\x1bOC":  forward_char,
    "\x1bOD":  backward_char,
    "\x1bOF":  end_of_line,
    "\x1bOH":  beginning_of_line,
    "\x1b[1;5C": forward_word,
    "\x1b[1;5D": backward_word,
    "\x1b[1~": beginning_of_line,
    "\x1b[3~": delete_char,
    "\x1b[4~": end_of_line,
    "\x1b[5~": history_search_backward,
    "\x1b[6~": history_search_forward,
    "\x1b[A":  previous_history,
    "\x1b[B":  next_history,
    "\x1b[C":  forward_char,
    "\x1b[D":  backward_char,
    "\x1b[F":  end_of_line,
    "\x1b[H":  beginning_of_line,
    "\x1b\x7f": backward_kill_word,
    "\x1bb":   backward_word,
    "\x1bd":   kill_word,
    "\x1bf":   forward_word,
    "\x1bk":   backward_kill_line,
    "\x1bl":   downcase_word,
    "\x1bt":   transpose_words,
    "\x1bu":   upcase_word,
    "\x7f":    backward_delete_char,
};

/* input decoding */

function handle_key(keys) {
    var fun;
    if (quote_flag) {
        if (ucs_length(keys) === 1)
            insert(keys);
        quote_flag = false;
    } else if (Object.prototype.hasOwnProperty.call(commands, keys)) {
        fun = commands[keys];
        this_fun = fun;
        switch (fun(keys)) {
        case -1:
            last_fun = this_fun;
            readline_cb(cmd);
            return;
        case -2:
            last_fun = this_fun;
            readline_cb(null);
            return;
        }
        last_fun = this_fun;
    } else if (ucs_length(keys) === 1 && keys >= " ") {
        insert(keys);
        last_fun = insert;
    } else {
        /* an unbound key is an operation too: ^C, F5, ^C does not quit */
        alert();
        last_fun = alert;
    }
    cursor_pos = cursor_pos < 0 ? 0 : cursor_pos > cmd.length ? cmd.length : cursor_pos;
    update();
}

/* gathers escape sequences: ESC x, ESC [ params final, ESC O x */
function handle_char(c1) {
    var c = String.fromCodePoint(c1);
    switch (readline_state) {
    case 0:
        if (c === "\x1b") {
            readline_keys = c;
            readline_state = 1;
        } else {
            handle_key(c);
        }
        break;
    case 1:
        readline_keys += c;
        if (c === "[") {
            readline_state = 2;
        } else if (c === "O") {
            readline_state = 3;
        } else {
            readline_state = 0;
            handle_key(readline_keys);
        }
        break;
    case 2:
        readline_keys += c;
        if (!(c === ";" || is_digit(c))) {
            readline_state = 0;
            handle_key(readline_keys);
        }
        break;
    case 3:
        readline_keys += c;
        readline_state = 0;
        handle_key(readline_keys);
        break;
    }
}

/* a code point that UTF-8 may carry: not a surrogate, at most U+10FFFF */
function is_valid_code_point(c) {
    return c < 0xd800 || (c >= 0xe000 && c <= 0x10ffff);
}

/* assembles UTF-8 sequences into code points; bytes that make no character
   (a surrogate, beyond U+10FFFF, a byte out of place) are dropped */
function handle_byte(c) {
    if (!utf8) {
        handle_char(c);
    } else if (utf8_state !== 0 && c >= 0x80 && c < 0xc0) {
        utf8_val = (utf8_val << 6) | (c & 0x3f);
        utf8_state--;
        if (utf8_state === 0 && is_valid_code_point(utf8_val))
            handle_char(utf8_val);
    } else if (c >= 0xc0 && c < 0xf8) {
        utf8_state = 1 + (c >= 0xe0) + (c >= 0xf0);
        utf8_val = c & ((1 << (6 - utf8_state)) - 1);
    } else {
        /* a continuation byte out of place, or 0xf8-0xff, is no character */
        utf8_state = 0;
        if (c < 0x80)
            handle_char(c);
    }
}

function term_read_handler() {
    var n = os.read(term_fd, term_buf.buffer, 0, term_buf.length);
    if (n <= 0) {
        /* end of input: stop reading and let the program end normally. From
           a pipe, a last line without its newline is still a command (from a
           terminal that hung up, a half-typed line is not run) */
        os.setReadHandler(term_fd, null);
        os.signal(os.SIGINT, null);
        if (os.SIGWINCH !== undefined)
            os.signal(os.SIGWINCH, null);
        if (cmd.trim() !== "" && !quote_flag && !os.isatty(term_fd))
            handle_key("\r");
        puts("\n");
        flush();
        return;
    }
    for (var i = 0; i < n; i++)
        handle_byte(term_buf[i]);
}

function sigint_handler() {
    /* the terminal turns ^C into a signal: treat it as the key */
    handle_key("\x03");
}

/* the terminal's width in cells, or 0 when it does not say */
function read_term_width() {
    var tab = os.ttyGetWinSize ? os.ttyGetWinSize(term_fd) : null;
    return tab && tab[0] > 0 ? tab[0] : 0;
}

/* the window changed size. The terminal keeps its rows as they were, and
   the cursor in its row: go up to the prompt's row as the old width laid it
   out, clear from there, and draw prompt and line afresh at the new width */
function sigwinch_handler() {
    var w = read_term_width();
    if (w === 0 || w === term_width)
        return;
    var rows = Math.floor(term_cursor_x / term_width);
    if (rows > 0)
        print_csi(rows, "A");
    puts("\r\x1b[J");
    term_width = w;
    print_prompt();
    update();
}

function termInit() {
    term_fd = std.in.fileno();
    var tty = os.isatty(term_fd);
    if (tty) {
        term_width = read_term_width() || term_width;
        if (os.ttySetRaw)
            os.ttySetRaw(term_fd);
    }
    /* a closed descriptor would make the event loop spin: then there is
       nothing to read and the console ends after its first prompt */
    if (os.read(term_fd, term_buf.buffer, 0, 0) < 0)
        return;
    os.signal(os.SIGINT, sigint_handler);
    if (tty && os.SIGWINCH !== undefined)
        os.signal(os.SIGWINCH, sigwinch_handler);
    os.setReadHandler(term_fd, term_read_handler);
}

/* value printing */

var max_elements = 100;

function number_text(a) {
    if (hex_mode && Number.isInteger(a) && !Object.is(a, -0))
        return a < 0 ? "-0x" + (-a).toString(16) : "0x" + a.toString(16);
    return Object.is(a, -0) ? "-0" : String(a);
}

function bigint_text(a) {
    if (hex_mode)
        return (a < 0 ? "-0x" + (-a).toString(16) : "0x" + a.toString(16)) + "n";
    return a.toString() + "n";
}

function print(a) {
    var stack = [];

    function print_rec(a) {
        var type = typeof a;
        if (type === "number") {
            puts(number_text(a));
        } else if (type === "bigint") {
            puts(bigint_text(a));
        } else if (type === "string") {
            puts(JSON.stringify(a));
        } else if (type === "symbol") {
            puts(String(a));
        } else if (type === "function") {
            puts("function " + (a.name || "") + "()");
        } else if (type !== "object" || a === null) {
            puts(String(a));
        } else if (stack.indexOf(a) >= 0) {
            puts("[circular]");
        } else if (a instanceof Date) {
            var t = a.getTime();
            puts("Date " + (isNaN(t) ? "Invalid Date" : JSON.stringify(a.toISOString())));
        } else if (a instanceof RegExp) {
            puts(a.toString());
        } else if (a instanceof Error) {
            puts(a.toString());
        } else {
            stack.push(a);
            if (Array.isArray(a))
                print_array(a);
            else
                print_object(a);
            stack.pop();
        }
    }

    function print_array(a) {
        var n = a.length;
        var shown = Math.min(n, max_elements);
        var i;
        if (n === 0) {
            puts("[]");
            return;
        }
        puts("[ ");
        for (i = 0; i < shown; i++) {
            if (i !== 0)
                puts(", ");
            if (i in a)
                print_rec(a[i]);
            else
                puts("<empty>");
        }
        if (n > shown)
            puts(", ...");
        /* named properties of the array after its elements */
        var keys = Object.keys(a);
        for (i = 0; i < keys.length; i++) {
            var key = keys[i];
            if (String(key >>> 0) === key && (key >>> 0) < n)
                continue;
            puts(", " + key + ": ");
            print_rec(a[key]);
        }
        puts(" ]");
    }

    function print_object(a) {
        var keys = Object.keys(a);
        var proto = Object.getPrototypeOf(a);
        var ctor = proto && proto.constructor;
        if (proto !== Object.prototype && proto !== null && typeof ctor === "function" && ctor.name)
            puts(ctor.name + " ");
        if (keys.length === 0) {
            puts("{}");
            return;
        }
        puts("{ ");
        var shown = Math.min(keys.length, max_elements);
        for (var i = 0; i < shown; i++) {
            if (i !== 0)
                puts(", ");
            var key = keys[i];
            puts(/^[A-Za-z_$][\w$]*$/.test(key) ? key : JSON.stringify(key));
            puts(": ");
            print_rec(a[key]);
        }
        if (keys.length > shown)
            puts(", ...");
        puts(" }");
    }

    print_rec(a);
}

/* syntax colouring: styles per character, and the nesting left open at the
   end of the text (brackets, template literals, a block comment) */
function colorize_js(str) {
    var n = str.length;
    var out = new Array(n);
    var stack = [];
    var can_regex = true;
    var open_comment = false;
    var i = 0, start, c, top, j;

    function mark(from, to, style) {
        for (var k = from; k < to; k++)
            out[k] = style;
    }

    while (i < n) {
        start = i;
        top = stack[stack.length - 1];
        if (top === "`") {
            /* inside a template literal's text */
            while (i < n && str[i] !== "`" && !(str[i] === "$" && str[i + 1] === "{"))
                i += str[i] === "\\" ? 2 : 1;
            if (i >= n) {
                mark(start, n, "string");
                break;
            }
            if (str[i] === "`") {
                stack.pop();
                i++;
                can_regex = false;
            } else {
                stack.push("${");
                i += 2;
                can_regex = true;
            }
            mark(start, i, "string");
            continue;
        }
        c = str[i];
        if (c === " " || c === "\t" || c === "\n" || c === "\r") {
            i++;
            mark(start, i, "default");
        } else if (c === "/" && str[i + 1] === "/") {
            while (i < n && str[i] !== "\n")
                i++;
            mark(start, i, "comment");
        } else if (c === "/" && str[i + 1] === "*") {
            j = str.indexOf("*/", i + 2);
            if (j < 0) {
                open_comment = true;
                i = n;
            } else {
                i = j + 2;
            }
            mark(start, i, "comment");
        } else if (c === "\"" || c === "'") {
            i++;
            while (i < n && str[i] !== c && str[i] !== "\n")
                i += str[i] === "\\" ? 2 : 1;
            if (i < n && str[i] === c)
                i++;
            if (i > n)
                i = n;
            mark(start, i, "string");
            can_regex = false;
        } else if (c === "`") {
            i++;
            stack.push("`");
            mark(start, i, "string");
        } else if (c === "/" && can_regex) {
            var in_class = false;
            i++;
            while (i < n && str[i] !== "\n") {
                if (str[i] === "\\") {
                    i += 2;
                    continue;
                }
                if (str[i] === "[")
                    in_class = true;
                else if (str[i] === "]")
                    in_class = false;
                else if (str[i] === "/" && !in_class) {
                    i++;
                    break;
                }
                i++;
            }
            while (i < n && is_word(str[i]))
                i++;
            if (i > n)
                i = n;
            mark(start, i, "regex");
            can_regex = false;
        } else if (is_digit(c) || (c === "." && is_digit(str[i + 1] || ""))) {
            i++;
            while (i < n && (is_word(str[i]) || str[i] === "." ||
                             ((str[i] === "+" || str[i] === "-") && /[eE]/.test(str[i - 1]) &&
                              !/^0[xX]/.test(str.substring(start, i)))))
                i++;
            mark(start, i, "number");
            can_regex = false;
        } else if (is_word(c)) {
            while (i < n && is_word(str[i]))
                i++;
            var w = str.substring(start, i);
            var style;
            if (js_keywords.indexOf("|" + w + "|") >= 0) {
                style = "keyword";
                can_regex = js_no_regex.indexOf("|" + w + "|") < 0;
            } else if (js_types.indexOf("|" + w + "|") >= 0) {
                style = "type";
                can_regex = true;
            } else {
                j = i;
                while (j < n && (str[j] === " " || str[j] === "\t"))
                    j++;
                style = str[j] === "(" ? "function" : "identifier";
                can_regex = false;
            }
            mark(start, i, style);
        } else if (c === "(" || c === "[" || c === "{") {
            stack.push(c);
            i++;
            mark(start, i, "default");
            can_regex = true;
        } else if (c === ")" || c === "]" || c === "}") {
            i++;
            if (c === "}" && top === "${") {
                stack.pop();
                mark(start, i, "string");
                continue;
            }
            var opener = c === ")" ? "(" : c === "]" ? "[" : "{";
            if (top === opener) {
                stack.pop();
                mark(start, i, "default");
            } else {
                mark(start, i, "error");
            }
            can_regex = c === "}";
        } else {
            i++;
            mark(start, i, "default");
            can_regex = true;
        }
    }
    var state = stack.join("");
    if (open_comment)
        state += "/*";
    return { styles: out, state: state, level: stack.length };
}

/* directives */

function help() {
    function sel(on) {
        return on ? "*" : " ";
    }
    std.puts("\\h          this help\n" +
             "\\x         " + sel(hex_mode) + "hexadecimal number display\n" +
             "\\d         " + sel(!hex_mode) + "decimal number display\n" +
             "\\t         " + sel(show_time) + "toggle timing display\n" +
             "\\clear      clear the terminal\n" +
             "\\q          exit\n");
}

function load_file(name) {
    name = expand_home(name);
    if (name.lastIndexOf(".") <= name.lastIndexOf("/"))
        name += ".js";
    try {
        std.loadScript(name);
    } catch (e) {
        print_eval_error(e);
    }
}

function handle_directive(line) {
    var m = /^\\(\S*)\s*([\s\S]*)$/.exec(line);
    var word = m[1], rest = m[2];
    switch (word) {
    case "h":
    case "?":
    case "help":
        help();
        break;
    case "load":
        load_file(rest.trim());
        break;
    case "x":
        hex_mode = true;
        break;
    case "d":
        hex_mode = false;
        break;
    case "t":
        show_time = !show_time;
        break;
    case "clear":
        puts("\x1b[H\x1b[J");
        break;
    case "q":
        flush();
        std.exit(0);
        break;
    default:
        puts("Unknown directive: " + word + "\n");
        break;
    }
}

/* evaluation */

function print_eval_result(result) {
    g._ = result;
    puts(color(styles.result));
    print(result);
    puts("\n");
    puts(color("none"));
    if (show_time)
        puts("time: " + eval_time.toFixed(3) + " ms\n");
}

function print_eval_error(error) {
    puts(color(styles.error_msg));
    if (error instanceof Error) {
        console.log(error);
    } else {
        puts("Throw: ");
        console.log(error);
    }
    puts(color("none"));
}

function eval_and_print_start(expr) {
    var result;
    try {
        var start = os.now();
        result = std.evalScript(expr, { backtrace_barrier: true });
        eval_time = os.now() - start;
    } catch (error) {
        eval_time = 0;
        print_eval_error(error);
        return;
    }
    try {
        print_eval_result(result);
    } catch (error) {
        /* e.g. a value nested too deeply to print */
        puts(color("none") + "\n");
        print_eval_error(error);
    }
}

/* command cycle */

function handle_cmd_end() {
    std.gc();
    cmd_readline_start();
}

/* returns true when a continuation line is wanted */
function handle_cmd(expr) {
    if (expr === null) {
        /* the line was abandoned */
        if (mexpr === "")
            level = 0;
        return;
    }
    if (mexpr === "") {
        var text = expr.trim();
        if (text.charAt(0) === "\\") {
            handle_directive(text);
            return;
        }
        if (text === "")
            return;
    } else {
        expr = mexpr + "\n" + expr;
    }
    var r = colorize_js(expr);
    if (r.state !== "") {
        mexpr = expr;
        level = r.level;
        return;
    }
    mexpr = "";
    level = 0;
    eval_and_print_start(expr);
}

function readline_start(defstr, cb) {
    cmd = defstr || "";
    cursor_pos = cmd.length;
    history_index = history.length;
    readline_cb = cb;
    prompt = mexpr !== "" ? ps2 : ps1;
    print_prompt();
    update();
}

function readline_handle_cmd(expr) {
    try {
        handle_cmd(expr);
    } finally {
        /* whatever happened, the next command gets its prompt */
        handle_cmd_end();
    }
}

function cmd_readline_start() {
    readline_start("    ".repeat(level), readline_handle_cmd);
}

function cmd_start() {
    std.puts("QuickJS - Type \"\\h\" for help\n");
    cmd_readline_start();
}

termInit();
cmd_start();
