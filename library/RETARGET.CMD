@echo off
rem RETARGET.CMD: drvmov over every card below the current folder, the
rem library's root, each control file once:
rem     RETARGET A: C:          replace mode
rem     RETARGET D:             prefix mode
rem     RETARGET /PREVIEW A: C: what a run would change, changing nothing
rem     RETARGET /UNDO          puts back what the last run changed
rem Each card runs in its own folder with its name as it stands, as typing
rem drvmov by hand there does.  Each failure is said on a line of its own,
rem after the program's message, with the card's path; the counts come
rem last, and the errorlevel is 1 when a card failed.
rem
rem The run keeps, in .drvmov-all in the library's root, the arguments, a
rem mark for each card done, and each control file's old bytes, kept before
rem its card runs: the same command again (after a fix, or a Ctrl-C) runs
rem only the cards not yet done, and says how many were; other arguments
rem start afresh.  A folder's path is kept there without its drive's colon,
rem and no file there is named like a card, which for /r would find.
rem
rem The preview rewrites a copy of each control file in a scratch folder of
rem %TEMP% and shows the lines that would change (RETARGET.JS, beside this
rem file, compares them); it writes nothing in the library, not even in
rem .drvmov-all, and reads no control file that is a link.
rem
rem The run keeps each control file's new bytes too, after its card is
rem done.  The undo gives the old bytes back, written where the file stands,
rem to each control file that still holds exactly the new ones, and names
rem one changed since and leaves it.  Each card is marked in .drvmov-all
rem before its file is written, so that a put-back cut short (a full disk,
rem a kill) is finished by the next undo, and no run starts meanwhile.
rem
rem A name is only ever expanded inside quotes, or after the line is parsed,
rem and never passed through call: a folder named "x&del Y.ctl&rem", "a!b"
rem or "100%" is a name like any other.
setlocal EnableExtensions DisableDelayedExpansion
set "here=%~dp0"
set "mode=run"
if /i "%~1"=="/PREVIEW" set "mode=preview"
if /i "%~1"=="/UNDO" set "mode=undo"
if not "%mode%"=="run" shift
if "%mode%"=="undo" if not "%~1"=="" goto usage
if "%mode%"=="undo" goto undo
if "%~1"=="" goto usage
if not "%~3"=="" goto usage
set "a1=%~1"
set "a2=%~2"
set "n=2"
if "%~2"=="" set "n=1"
call :zero
if "%mode%"=="preview" goto preview
call :state
md "%state%" 2>nul
if not exist "%state%\" (
	echo cannot make .drvmov-all in the library's root: nothing changed
	exit /b 2
)
dir /s /b /a-d "%state%\undoing" >nul 2>nul
if not errorlevel 1 (
	echo an undo was cut short: run RETARGET /UNDO again first; nothing changed
	exit /b 2
)
set "args="
if exist "%state%\args.txt" set /p args=<"%state%\args.txt"
setlocal EnableDelayedExpansion
set "same="
if "!args!"=="!n! !a1! !a2!" set "same=1"
endlocal & set "same=%same%"
if defined same goto journaled
rd /s /q "%state%\done" 2>nul
rd /s /q "%state%\old" 2>nul
rd /s /q "%state%\new" 2>nul
setlocal EnableDelayedExpansion
>"%state%\args.txt" echo.!n! !a1! !a2!
endlocal
if not exist "%state%\args.txt" (
	echo cannot write in .drvmov-all: nothing changed
	exit /b 2
)
:journaled
call :cards
:counts
set "tail="
if %status1% gtr 0 set "tail=%tail%, %status1% with status 1"
if %status2% gtr 0 set "tail=%tail%, %status2% with status 2"
if %status255% gtr 0 set "tail=%tail%, %status255% with status 255"
if %entered% gtr 0 set "tail=%tail%, %entered% not entered"
if %before% gtr 0 set "tail=%tail%, %before% done before"
if %twins% gtr 0 set "tail=%tail%, %twins% leading to a control file already rewritten"
if "%mode%"=="preview" (
	echo %rewritten% would be rewritten, %failed% would fail%tail%
) else (
	echo %rewritten% rewritten, %failed% failed%tail%
)
if %failed% gtr 0 exit /b 1
exit /b 0

:preview
set "scratch=%TEMP%\drvmov-preview-%RANDOM%%RANDOM%"
md "%scratch%" 2>nul
if not exist "%scratch%\" (
	echo no scratch directory: nothing previewed
	exit /b 2
)
call :cards
rd /s /q "%scratch%" 2>nul
goto counts

:cards
if "%mode%"=="preview" (set "seen=%scratch%\seen") else (set "seen=%state%\seen")
rd /s /q "%seen%" 2>nul
for /r %%f in (*.crd) do (
	set "folder=%%~dpf"
	set "name=%%~nxf"
	set "rest=%%~nf"
	call :card
)
rd /s /q "%seen%" 2>nul
goto :eof

:usage
echo usage: RETARGET olddrive newdrive
echo        RETARGET prefix
echo        RETARGET /PREVIEW olddrive newdrive, or RETARGET /PREVIEW prefix
echo        RETARGET /UNDO
exit /b 2

:zero
set /a rewritten=0, failed=0, twins=0, status1=0, status2=0, status255=0, entered=0, before=0
set /a putback=0, aswere=0, left=0, notput=0
goto :eof

:state
set "state=%CD%\.drvmov-all"
if "%CD:~-1%"=="\" set "state=%CD%.drvmov-all"
goto :eof

:undo
call :zero
call :state
if not exist "%state%\args.txt" (
	echo nothing to undo: no run is kept in .drvmov-all
	exit /b 2
)
call :cards
set "tail="
if %notput% gtr 0 set "tail=, %notput% not put back"
echo %putback% put back, %aswere% as they were, %left% left as they are%tail%
if %left% gtr 0 exit /b 1
if %notput% gtr 0 exit /b 1
exit /b 0

rem A card's control file is its name up to the first dot and .ctl, so
rem PACK.CRD and PACK.V2.CRD lead to one: of the cards of one base name in
rem a folder, PACK.CRD runs, else the first of them found, which leaves a
rem mark of its base name in a folder of the run's own (a folder need not
rem list them together: FAT lists names in the order they were made).
:card
set "base=%name%"
for /f "delims=." %%b in ("%name%") do set "base=%%b"
set "mirror=%folder::=%"
if "%rest%"=="%base%" goto run
if exist "%folder%%base%.crd" goto twin
if exist "%seen%\%mirror%%base%" goto twin
md "%seen%\%mirror%" 2>nul
type nul >"%seen%\%mirror%%base%" 2>nul
goto run
:twin
set /a twins+=1
goto :eof

:run
if "%mode%"=="preview" goto peek
if "%mode%"=="undo" goto giveback
set "done=%state%\done\%mirror%%name%.done"
if exist "%done%" (
	set /a before+=1
	goto :eof
)
set "old=%state%\old\%mirror%%base%.ctl"
if not exist "%folder%%base%.ctl" goto runit
if exist "%old%" goto begun
md "%state%\old\%mirror%" 2>nul
copy /b /y "%folder%%base%.ctl" "%old%" >nul 2>nul
if exist "%old%" goto runit
set /a failed+=1
call :say "its control file could not be kept in .drvmov-all: not retargeted"
goto :eof
:runit
ver >nul
pushd "%folder%." 2>nul
if errorlevel 1 goto notentered
call :drvmov
popd
if not "%s%"=="0" goto failed
set /a rewritten+=1
:mark
set "new=%state%\new\%mirror%%base%.ctl"
md "%state%\new\%mirror%" 2>nul
copy /b /y "%folder%%base%.ctl" "%new%" >nul 2>nul
if not exist "%new%" call :say "rewritten, but its new bytes could not be kept in .drvmov-all: an undo will leave it"
md "%state%\done\%mirror%" 2>nul
type nul >"%done%" 2>nul
if not exist "%done%" call :say "rewritten, but its mark could not be kept in .drvmov-all: a run again would run it again"
goto :eof

rem A card whose old bytes an earlier run kept, and did not mark done: it
rem may have been stopped (a Ctrl-C) after drvmov and before the mark.  The
rem card is done where its file holds what drvmov makes of the kept bytes,
rem which it makes again in a folder of .drvmov-all; else it runs.
:begun
set "redo=%state%\redo"
rd /s /q "%redo%" 2>nul
md "%redo%" 2>nul
copy /b /y "%old%" "%redo%\%base%.ctl" >nul 2>nul
if not exist "%redo%\%base%.ctl" goto runit
pushd "%redo%"
call :drvmov >nul
popd
if not "%s%"=="0" goto runit
cscript //nologo "%here%RETARGET.JS" /SAME "%folder%%base%.ctl" "%redo%\%base%.ctl" >nul
if errorlevel 1 goto runit
set /a before+=1
goto mark

rem A card the last run did: its control file given back its old bytes
rem where it holds the new ones still, or where a put-back of them was cut
rem short (it holds the start of the old bytes, and the card is marked).
:giveback
set "done=%state%\done\%mirror%%name%.done"
if not exist "%done%" goto :eof
set "old=%state%\old\%mirror%%base%.ctl"
set "new=%state%\new\%mirror%%base%.ctl"
set "ctl=%folder%%base%.ctl"
set "undoing=%state%\undoing\%mirror%%name%.undoing"
if not exist "%old%" goto unkept
if not exist "%new%" goto unkept
rem RETARGET.JS says 2 where it cannot read a file (another program holds
rem it): nothing is known of it, and it is left.
cscript //nologo "%here%RETARGET.JS" /SAME "%ctl%" "%old%" >nul
if errorlevel 2 goto unchecked
if not errorlevel 1 goto aswere
cscript //nologo "%here%RETARGET.JS" /SAME "%ctl%" "%new%" >nul
if errorlevel 2 goto unchecked
if not errorlevel 1 goto give
if not exist "%undoing%" goto changed
cscript //nologo "%here%RETARGET.JS" /START "%ctl%" "%old%" >nul
if errorlevel 2 goto unchecked
if errorlevel 1 goto neither
:give
md "%state%\undoing\%mirror%" 2>nul
type nul >"%undoing%" 2>nul
if exist "%undoing%" goto mark_kept
set /a notput+=1
call :say "could not be marked in .drvmov-all: not put back"
goto :eof
:mark_kept
copy /b /y "%old%" "%ctl%" >nul 2>nul
cscript //nologo "%here%RETARGET.JS" /SAME "%ctl%" "%old%" >nul
if not errorlevel 1 goto given
set /a notput+=1
call :say "could not be put back: run the undo again (its old text is in .drvmov-all\old)"
goto :eof
:given
del /f /q "%done%" "%undoing%" 2>nul
set /a putback+=1
goto :eof
:aswere
del /f /q "%done%" "%undoing%" 2>nul
set /a aswere+=1
goto :eof
:changed
set /a left+=1
call :say "changed since the run: left as it is"
goto :eof
:neither
set /a notput+=1
call :say "its put-back was cut short, and it holds neither its old bytes nor the run's: copy its old bytes from .drvmov-all\old over it, then run RETARGET /UNDO again"
goto :eof
:unchecked
set /a left+=1
call :say "could not be checked: left as it is"
goto :eof
:unkept
set /a notput+=1
call :say "its bytes are not kept in .drvmov-all: not put back"
goto :eof
:failed
set /a failed+=1
if "%s%"=="1" set /a status1+=1
if "%s%"=="2" set /a status2+=1
if "%s%"=="255" set /a status255+=1
echo.
if "%mode%"=="preview" (
	call :say "would not be retargeted, status %s%"
) else (
	call :say "not retargeted, status %s%"
)
goto :eof

rem The card run on a copy of its control file in the scratch folder, as
rem the card's own folder would run it, and the lines that would change
rem shown.  Without a control file, drvmov's own word from a folder that
rem has none.
:peek
del /f /q "%scratch%\*" 2>nul
set "ctl=%folder%%base%.ctl"
if not exist "%ctl%" goto peekrun
set "attrs="
for %%c in ("%ctl%") do set "attrs=%%~ac"
if not "%attrs:l=%"=="%attrs%" (
	call :say "its control file is a link: not previewed"
	goto :eof
)
copy /b /y "%ctl%" "%scratch%\was" >nul 2>nul
copy /b /y "%ctl%" "%scratch%\%base%.ctl" >nul 2>nul
if exist "%scratch%\%base%.ctl" goto peekrun
call :say "its control file could not be copied: not previewed"
goto :eof
:peekrun
pushd "%scratch%"
call :drvmov
popd
if not "%s%"=="0" goto failed
set /a rewritten+=1
cscript //nologo "%here%RETARGET.JS" "%scratch%\was" "%scratch%\%base%.ctl" "%ctl%"
goto :eof

rem drvmov on the card, in the current folder, with the run's arguments:
rem its status in s.  Nothing is passed through call.
:drvmov
ver >nul
if "%n%"=="2" drvmov "%name%" "%a1%" "%a2%"
if "%n%"=="1" drvmov "%name%" "%a1%"
set "s=%errorlevel%"
goto :eof

rem Never run anywhere else: the card is named and left.
:notentered
set /a failed+=1, entered+=1
call :say "its folder cannot be entered: not retargeted"
goto :eof

rem The card's path, then what became of it.  The path is expanded after the
rem line is parsed, so that nothing in it is taken for a command; the
rem words are the script's own.
:say
set "card=%folder%%name%"
setlocal EnableDelayedExpansion
echo.!card!: %~1
endlocal
goto :eof
