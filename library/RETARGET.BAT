@echo off
rem RETARGET.BAT: drvmov over every card of the current directory:
rem     RETARGET A: C:          replace mode
rem     RETARGET D:             prefix mode
rem DOS's for goes into no subdirectories: run it in each directory of
rem cards.  Each card is run by a call of this file with /CARD first, so
rem that its errorlevel is seen; a shell without for (DOSBox's) can make
rem those calls itself, in the card's directory: RETARGET /CARD CARD1.CRD A: C:
rem
rem The run keeps, in RETARGET.JNL in the directory, its arguments, every
rem control file's old bytes (copied before the first card runs) and a mark
rem for each card done: the same command again, after a fix or a Ctrl-C,
rem runs only the cards not yet done and names the others; other arguments
rem start afresh.  A card named with a directory is run, and not marked.
if "%1"=="" goto usage
if "%1"=="/CARD" goto card
for %%f in (*.CRD) do call %0 /CARD %%f %1 %2
goto end
:card
set RETARGS=
if exist RETARGET.JNL\ARGS.BAT call RETARGET.JNL\ARGS.BAT
if "%RETARGS%"=="%3,%4" goto journaled
if not exist RETARGET.JNL\NUL md RETARGET.JNL
if exist RETARGET.JNL\*.CRD del RETARGET.JNL\*.CRD
if exist RETARGET.JNL\*.CTL del RETARGET.JNL\*.CTL
if exist *.CTL copy *.CTL RETARGET.JNL > NUL
echo set RETARGS=%3,%4> RETARGET.JNL\ARGS.BAT
:journaled
set RETARGS=
if exist RETARGET.JNL\%2 goto before
drvmov %2 %3 %4
if errorlevel 1 goto failed
if exist RETARGET.JNL\NUL echo done> RETARGET.JNL\%2
goto end
:before
echo %2 was done before
goto end
:failed
echo.
echo %2 was not retargeted
goto end
:usage
echo usage: RETARGET olddrive newdrive, or RETARGET prefix
:end
