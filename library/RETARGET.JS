// RETARGET.JS: what RETARGET.CMD asks of two files, which cmd has no way
// to compare (cscript runs it: cscript //nologo RETARGET.JS ...):
//     RETARGET.JS old new label   the lines a run would change, for the
//                                 preview
//     RETARGET.JS /SAME a b       errorlevel 0 where a and b hold the same
//                                 bytes, else 1
//     RETARGET.JS /START a b      errorlevel 0 where a's bytes are the
//                                 start of b's (what a copy cut short leaves)
// For the preview each text is taken as DOS reads it, up to its first
// Ctrl-Z, and compared line by line: each line that differs is shown as
// the old one after a - and the new one after a +, under the label, and
// nothing where the texts are the same.  A file is read whole, every byte
// one character: two files read alike only where their bytes are alike.
var fso = new ActiveXObject("Scripting.FileSystemObject");

function bytes(path) {
	try {
		// A file of no bytes cannot be read at all.
		return fso.GetFile(path).Size > 0 ? fso.OpenTextFile(path, 1, false, 0).ReadAll() : "";
	} catch (e) {
		WScript.Echo(path + ": cannot be read");
		WScript.Quit(2);
	}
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

var args = WScript.Arguments;
if (args(0) == "/SAME")
	WScript.Quit(bytes(args(1)) == bytes(args(2)) ? 0 : 1);
if (args(0) == "/START") {
	var part = bytes(args(1)), whole = bytes(args(2));
	WScript.Quit(whole.substring(0, part.length) == part ? 0 : 1);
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
