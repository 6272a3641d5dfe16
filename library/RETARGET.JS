// RETARGET.JS: what RETARGET.CMD asks of two files, which cmd has no way
// to compare (cscript runs it: cscript //nologo RETARGET.JS ...):
//     RETARGET.JS old new label   the lines a run would change, for the
//                                 preview
//     RETARGET.JS /SAME a b       errorlevel 0 where a and b hold the same
//                                 bytes, else 1
//     RETARGET.JS /START a b      errorlevel 0 where a's bytes are the
//                                 start of b's (what a copy cut short leaves)
// Errorlevel 2 where a file cannot be read, or anything else goes wrong:
// never 0, which a script error gives under some hosts.
// For the preview each text is taken as DOS reads it, up to its first
// Ctrl-Z, and compared line by line: each line that differs is shown as
// the old one after a - and the new one after a +, under the label, and
// nothing where the texts are the same.  A file is read whole, every byte
// one character: two files read alike only where their bytes are alike.
var fso = new ActiveXObject("Scripting.FileSystemObject");

function pause(ms) {
	try {
		WScript.Sleep(ms);
	} catch (e) {
		// A host without Sleep (wine's).
		for (var until = new Date().getTime() + ms; new Date().getTime() < until;)
			;
	}
}

// A file's bytes, closed again at once.  An open that fails is tried again
// for a second: a program that has just let go of the file (a scanner, a
// run that has just ended) may hold it a moment longer.
function bytes(path) {
	for (var tries = 0; tries < 10; tries++) {
		try {
			// A file of no bytes cannot be read at all.
			if (fso.GetFile(path).Size == 0)
				return "";
			var stream = fso.OpenTextFile(path, 1, false, 0);
			var text = stream.ReadAll();
			stream.Close();
			return text;
		} catch (e) {
			pause(100);
		}
	}
	throw new Error(path + ": cannot be read");
}

function lines(path) {
	var text = bytes(path);
	var end = text.indexOf("\x1a");
	if (end >= 0)
		text = text.substring(0, end);
	if (text.length >= 2 && text.substring(text.length - 2) == "\r\n")
		text = text.substring(0, text.length - 2);
	return text.length ? text.split("\r\n") : [];
}

function main(args) {
	if (args(0) == "/SAME")
		return bytes(args(1)) == bytes(args(2)) ? 0 : 1;
	if (args(0) == "/START") {
		var part = bytes(args(1)), whole = bytes(args(2));
		return whole.substring(0, part.length) == part ? 0 : 1;
	}
	var was = lines(args(0)), now = lines(args(1));
	var shown = false;
	for (var i = 0; i < was.length || i < now.length; i++) {
		if (i < was.length && i < now.length && was[i] == now[i])
			continue;
		if (!shown) {
			WScript.Echo("--- " + args(2));
			WScript.Echo("+++ " + args(2));
			shown = true;
		}
		if (i < was.length)
			WScript.Echo("-" + was[i]);
		if (i < now.length)
			WScript.Echo("+" + now[i]);
	}
	return 0;
}

var status;
try {
	status = main(WScript.Arguments);
} catch (e) {
	WScript.Echo(e.message);
	status = 2;
}
WScript.Quit(status);
