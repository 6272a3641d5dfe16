// RETARGET.JS: the lines of a control file that a run would change, for
// RETARGET.CMD's preview, which has no other way to compare two files:
//     cscript //nologo RETARGET.JS old new label
// Each text is taken as DOS reads it, up to its first Ctrl-Z, and compared
// line by line; each line that differs is shown as the old one after a -
// and the new one after a +, under the label.  Nothing is shown where the
// texts are the same.
var fso = new ActiveXObject("Scripting.FileSystemObject");

function lines(path) {
	var text = "";
	try {
		// A file of no bytes cannot be read at all.
		if (fso.GetFile(path).Size > 0)
			text = fso.OpenTextFile(path, 1, false, 0).ReadAll();
	} catch (e) {
		WScript.Echo(path + ": cannot be read");
		WScript.Quit(2);
	}
	var end = text.indexOf("\x1a");
	if (end >= 0)
		text = text.substring(0, end);
	if (text.length >= 2 && text.substring(text.length - 2) == "\r\n")
		text = text.substring(0, text.length - 2);
	return text.length ? text.split("\r\n") : [];
}

var args = WScript.Arguments;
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
