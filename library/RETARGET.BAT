@echo off
rem RETARGET.BAT: drvmov over every card of the current directory:
rem     RETARGET A: C:          replace mode
rem     RETARGET D:             prefix mode
rem     RETARGET /PREVIEW A: C: what a run would change, changing nothing
rem     RETARGET /UNDO          puts back what the last run changed
rem DOS's for goes into no subdirectories: run it in each directory of
rem cards.  Each card is done by a call of this file, so that its errorlevel
rem is seen; a shell without for (DOSBox's) can make those calls itself, in
rem the card's directory:
rem     RETARGET /CARD CARD1.CRD A: C:
rem     RETARGET /PEEK CARD1.CRD A: C:
rem     RETARGET /PUTBACK CARD1.CRD
rem RETDIFF.COM, beside this file, names a card's control file and compares
rem files, which a batch file cannot do.
rem
rem The run keeps, in RETARGET.JNL in the directory, its arguments, every
rem control file's old bytes (copied before the first card runs) and, under
rem each card's name, the new bytes of the card's control file once the card
rem is done: the same command again, after a fix or a Ctrl-C, runs only the
rem cards not yet done and names the others (a card stopped between drvmov
rem and its mark too); other arguments start afresh.  A card named with a
rem directory is run, and not kept.
rem
rem The preview runs each card on a copy of its control file in RETPV in
rem the directory TEMP names (a whole path, such as C:\TEMP) and shows the
rem lines that would change; it writes nothing in the directory, and runs
rem no card anywhere but in RETPV.
rem
rem The loops end with the counts of what became of the cards, and
rem errorlevel 1 where a card failed (or, in the undo, was left).
rem
rem The undo gives the old bytes back to each control file that still holds
rem exactly the new ones, and names one changed since and leaves it.  Each
rem card is marked in RETARGET.JNL\UNDOING before its file is written, so
rem that a put-back cut short (a full disk) is finished by the next undo,
rem and no run starts meanwhile.
if "%1"=="" goto usage
if "%1"=="/CARD" goto card
if "%1"=="/PEEK" goto peek
if "%1"=="/PUTBACK" goto putback
if "%1"=="/PREVIEW" goto preview
if "%1"=="/UNDO" goto undo
if not exist RETARGET.JNL\NUL md RETARGET.JNL
RETDIFF /TALLY RETARGET.JNL\TALLY
for %%f in (*.CRD) do call %0 /CARD %%f %1 %2
if exist RETARGET.JNL\TALLY RETDIFF /COUNT RUN RETARGET.JNL\TALLY
goto end
:preview
if "%2"=="" goto usage
if "%TEMP%"=="" goto noscratch
RETDIFF /IN %TEMP%
if errorlevel 2 goto noscratch
if not exist %TEMP%\NUL goto noscratch
if not exist %TEMP%\RETPV\NUL md %TEMP%\RETPV
RETDIFF /TALLY %TEMP%\RETPV\TALLY
for %%f in (*.CRD) do call %0 /PEEK %%f %2 %3
if exist %TEMP%\RETPV\TALLY RETDIFF /COUNT PREVIEW %TEMP%\RETPV\TALLY
if exist %TEMP%\RETPV\NUL rd %TEMP%\RETPV
goto end
:undo
if not exist RETARGET.JNL\ARGS.BAT goto nothing
RETDIFF /TALLY RETARGET.JNL\TALLY
for %%f in (*.CRD) do call %0 /PUTBACK %%f
if exist RETARGET.JNL\TALLY RETDIFF /COUNT UNDO RETARGET.JNL\TALLY
goto end

:card
if exist RETARGET.JNL\UNDOING\*.CRD goto cutshort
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
set RETCARD=%2
set RETCTL=
set RETODD=
set RETPCT=
if not exist RETARGET.JNL\NUL goto run
RETDIFF /CARD %2 RETARGET.JNL\CARD.BAT
call RETARGET.JNL\CARD.BAT
del RETARGET.JNL\CARD.BAT
if "%RETCTL%"=="" goto nohelper
if "%RETODD%"=="1" if "%RETPCT%"=="" goto oddname
if exist RETARGET.JNL\%RETCARD% goto before
if not exist RETARGET.JNL\%RETCTL% goto run
if not exist %RETCTL% goto run
RETDIFF /SAME %RETCTL% RETARGET.JNL\%RETCTL%
if errorlevel 2 goto run
if errorlevel 1 goto begun
:run
drvmov %RETCARD% %3 %4
if errorlevel 1 goto failed
if not "%RETCTL%"=="" RETDIFF /COPY %RETCTL% RETARGET.JNL\%RETCARD%
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY R
goto done

rem A card not marked whose control file holds other bytes than the kept
rem ones: it may have been stopped (a Ctrl-C) after drvmov and before its
rem mark.  It is done where its file holds what drvmov makes of the kept
rem bytes, which it makes again in RETARGET.JNL\REDO; else it runs.
:begun
if not exist RETARGET.JNL\REDO\NUL md RETARGET.JNL\REDO
RETDIFF /COPY RETARGET.JNL\%RETCTL% RETARGET.JNL\REDO\%RETCTL%
if errorlevel 1 goto run
RETDIFF /BACK RETARGET.JNL\BACK.BAT
if errorlevel 1 goto run
RETDIFF /GO RETARGET.JNL\REDO RETARGET.JNL\GO.BAT
if errorlevel 1 goto run
set RETFAIL=
call RETARGET.JNL\GO.BAT
rem Still here, where the journal is: drvmov runs on no file but the copy.
if exist RETARGET.JNL\NUL set RETFAIL=lost
if not "%RETFAIL%"=="lost" drvmov %RETCARD% %3 %4 > NUL
if errorlevel 1 if not "%RETFAIL%"=="lost" set RETFAIL=1
if not "%RETFAIL%"=="lost" call ..\BACK.BAT
del RETARGET.JNL\GO.BAT
del RETARGET.JNL\BACK.BAT
if not "%RETFAIL%"=="" goto run
RETDIFF /SAME %RETCTL% RETARGET.JNL\REDO\%RETCTL%
if errorlevel 1 goto run
del RETARGET.JNL\REDO\%RETCTL%
RETDIFF /COPY %RETCTL% RETARGET.JNL\%RETCARD%
goto before
:before
echo %RETCARD% was done before
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY B
goto done
:failed
echo.
echo %RETCARD% was not retargeted
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY F
:done
set RETCARD=
set RETCTL=
goto end
:cutshort
echo %2 was not retargeted: an undo was cut short, run RETARGET /UNDO again first
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY F
goto end

rem The card run in RETPV, on a copy of its control file, with the name it
rem has here: RETDIFF writes the lines that go there and come back, and
rem says whether they went there.  No command here is redirected, so that
rem the preview's output can be sent to a file in DOSBox too.
:peek
set RETPV=%TEMP%\RETPV
if "%TEMP%"=="" goto noscratch
RETDIFF /IN %TEMP%
if errorlevel 2 goto noscratch
if not exist %TEMP%\NUL goto noscratch
if not exist %RETPV%\NUL md %RETPV%
if not exist %RETPV%\NUL goto noscratch
set RETCTL=
set RETODD=
set RETPCT=
RETDIFF /CARD %2 %RETPV%\CARD.BAT
call %RETPV%\CARD.BAT
if "%RETCTL%"=="" goto nohelper
if "%RETODD%"=="1" if "%RETPCT%"=="" goto oddname
RETDIFF /GO %RETPV% %RETPV%\GO.BAT
if errorlevel 1 goto noscratch
RETDIFF /BACK %RETPV%\BACK.BAT
if errorlevel 1 goto noscratch
if exist %RETPV%\WAS del %RETPV%\WAS
if exist %RETPV%\%RETCTL% del %RETPV%\%RETCTL%
if not exist %RETCTL% goto peekrun
RETDIFF /COPY %RETCTL% %RETPV%\WAS
if errorlevel 1 goto nocopy
RETDIFF /COPY %RETCTL% %RETPV%\%RETCTL%
if errorlevel 1 goto nocopy
:peekrun
set RETFAIL=
call %RETPV%\GO.BAT
RETDIFF /IN %RETPV%
if errorlevel 1 set RETFAIL=lost
if not "%RETFAIL%"=="lost" drvmov %RETCARD% %3 %4
if errorlevel 1 if not "%RETFAIL%"=="lost" set RETFAIL=1
call %RETPV%\BACK.BAT
if "%RETFAIL%"=="lost" goto noscratch
if "%RETFAIL%"=="1" goto peekfailed
RETDIFF %RETPV%\WAS %RETPV%\%RETCTL% %RETCTL%
if exist %RETPV%\TALLY RETDIFF /ADD %RETPV%\TALLY R
goto peekdone
:peekfailed
echo.
echo %RETCARD% would not be retargeted
if exist %RETPV%\TALLY RETDIFF /ADD %RETPV%\TALLY F
goto peekdone
:nocopy
echo %RETCARD%: its control file could not be copied to %RETPV%: not previewed
if exist %RETPV%\TALLY RETDIFF /ADD %RETPV%\TALLY F
:peekdone
if exist %RETPV%\WAS del %RETPV%\WAS
if exist %RETPV%\%RETCTL% del %RETPV%\%RETCTL%
del %RETPV%\CARD.BAT
del %RETPV%\GO.BAT
del %RETPV%\BACK.BAT
set RETCARD=
set RETCTL=
set RETFAIL=
set RETPV=
goto end
:noscratch
echo no scratch directory (TEMP, a whole path such as C:\TEMP): nothing previewed
set RETPV=
goto end

rem A card the last run did: its control file given back its old bytes
rem where it holds the new ones still, or where a put-back of them was cut
rem short (it holds the start of the old bytes, and the card is marked).
:putback
if not exist RETARGET.JNL\NUL goto end
set RETCTL=
set RETODD=
set RETPCT=
RETDIFF /CARD %2 RETARGET.JNL\CARD.BAT
call RETARGET.JNL\CARD.BAT
del RETARGET.JNL\CARD.BAT
if "%RETCTL%"=="" goto nohelper
if "%RETODD%"=="1" if "%RETPCT%"=="" goto oddname
if not exist RETARGET.JNL\%RETCARD% goto putdone
if not exist RETARGET.JNL\%RETCTL% goto unkept
rem RETDIFF says 2 where it cannot read a file: nothing is known of it,
rem and it is left.
RETDIFF /SAME %RETCTL% RETARGET.JNL\%RETCTL%
if errorlevel 2 goto unchecked
if not errorlevel 1 goto aswere
RETDIFF /SAME %RETCTL% RETARGET.JNL\%RETCARD%
if errorlevel 2 goto unchecked
if not errorlevel 1 goto give
if not exist RETARGET.JNL\UNDOING\%RETCARD% goto changed
RETDIFF /START %RETCTL% RETARGET.JNL\%RETCTL%
if errorlevel 2 goto unchecked
if errorlevel 1 goto neither
:give
if not exist RETARGET.JNL\UNDOING\NUL md RETARGET.JNL\UNDOING
RETDIFF /COPY RETARGET.JNL\%RETCARD% RETARGET.JNL\UNDOING\%RETCARD%
if errorlevel 1 goto unmarked
RETDIFF /COPY RETARGET.JNL\%RETCTL% %RETCTL%
if errorlevel 1 goto notput
del RETARGET.JNL\%RETCARD%
del RETARGET.JNL\UNDOING\%RETCARD%
echo %RETCARD% put back
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY P
goto putdone
:aswere
del RETARGET.JNL\%RETCARD%
if exist RETARGET.JNL\UNDOING\%RETCARD% del RETARGET.JNL\UNDOING\%RETCARD%
echo %RETCARD% was as before the run
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY A
goto putdone
:changed
echo %RETCARD%: changed since the run: left as it is
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY L
goto putdone
:neither
echo %RETCARD%: its put-back was cut short, and it holds neither its old bytes nor the run's: copy RETARGET.JNL\%RETCTL% over it, then run RETARGET /UNDO again
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY N
goto putdone
:unchecked
echo %RETCARD%: could not be checked: left as it is
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY L
goto putdone
:unkept
echo %RETCARD%: its old bytes are not kept in RETARGET.JNL: not put back
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY N
goto putdone
:unmarked
echo %RETCARD%: could not be marked in RETARGET.JNL: not put back
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY N
goto putdone
:notput
echo %RETCARD%: could not be put back: run RETARGET /UNDO again (its old bytes are in RETARGET.JNL)
if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY N
:putdone
set RETCARD=
set RETCTL=
goto end
:nothing
echo nothing to undo: no run is kept in RETARGET.JNL
goto end

:nohelper
echo %2 was not done: RETDIFF.COM, which names its control file, is not on the PATH
goto end
:oddname
echo %2 was not done: this shell's set (DOSBox 0.74's) loses the %% of its name; run drvmov on it by hand
if "%1"=="/CARD" if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY F
if "%1"=="/PEEK" if exist %RETPV%\TALLY RETDIFF /ADD %RETPV%\TALLY F
if "%1"=="/PUTBACK" if exist RETARGET.JNL\TALLY RETDIFF /ADD RETARGET.JNL\TALLY N
set RETCARD=
set RETCTL=
set RETODD=
goto end
:usage
echo usage: RETARGET olddrive newdrive, or RETARGET prefix
echo        RETARGET /PREVIEW olddrive newdrive, or RETARGET /PREVIEW prefix
echo        RETARGET /UNDO
:end
