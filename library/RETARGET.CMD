@echo off
rem RETARGET.CMD: drvmov over every card below the current folder, the
rem library's root, each control file once:
rem     RETARGET A: C:          replace mode
rem     RETARGET D:             prefix mode
rem Each card runs in its own folder with its name as it stands, as typing
rem drvmov by hand there does.  Each failure is said on a line of its own,
rem after the program's message, with the card's path; the counts come
rem last, and the errorlevel is 1 when a card failed.
rem
rem A name is only ever expanded inside quotes, or after the line is parsed,
rem and never passed through call: a folder named "x&del Y.ctl&rem", "a!b"
rem or "100%" is a name like any other.
setlocal EnableExtensions DisableDelayedExpansion
if "%~1"=="" goto usage
if not "%~3"=="" goto usage
set "a1=%~1"
set "a2=%~2"
set "n=2"
if "%~2"=="" set "n=1"
set /a rewritten=0, failed=0, twins=0, status1=0, status2=0, status255=0, entered=0
set "lastfolder="
set "lastbase="
for /r %%f in (*.crd) do (
	set "folder=%%~dpf"
	set "name=%%~nxf"
	set "rest=%%~nf"
	call :card
)
set "tail="
if %status1% gtr 0 set "tail=%tail%, %status1% with status 1"
if %status2% gtr 0 set "tail=%tail%, %status2% with status 2"
if %status255% gtr 0 set "tail=%tail%, %status255% with status 255"
if %entered% gtr 0 set "tail=%tail%, %entered% not entered"
if %twins% gtr 0 set "tail=%tail%, %twins% leading to a control file already rewritten"
echo %rewritten% rewritten, %failed% failed%tail%
if %failed% gtr 0 exit /b 1
exit /b 0

:usage
echo usage: RETARGET olddrive newdrive
echo        RETARGET prefix
exit /b 2

rem A card's control file is its name up to the first dot and .ctl, so
rem PACK.CRD and PACK.V2.CRD lead to one: of the cards of one base name in
rem a folder, PACK.CRD runs, else the first of them (a folder lists names
rem in order on NTFS, so those of one base name come together).
:card
set "base=%name%"
for /f "delims=." %%b in ("%name%") do set "base=%%b"
if "%rest%"=="%base%" goto run
if exist "%folder%%base%.crd" goto twin
if not "%folder%"=="%lastfolder%" goto first
if /i "%base%"=="%lastbase%" goto twin
:first
set "lastfolder=%folder%"
set "lastbase=%base%"
goto run
:twin
set /a twins+=1
goto :eof

:run
ver >nul
pushd "%folder%." 2>nul
if errorlevel 1 goto notentered
if "%n%"=="2" drvmov "%name%" "%a1%" "%a2%"
if "%n%"=="1" drvmov "%name%" "%a1%"
set "s=%errorlevel%"
popd
if "%s%"=="0" set /a rewritten+=1
if "%s%"=="0" goto :eof
set /a failed+=1
if "%s%"=="1" set /a status1+=1
if "%s%"=="2" set /a status2+=1
if "%s%"=="255" set /a status255+=1
echo.
call :say "not retargeted, status %s%"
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
