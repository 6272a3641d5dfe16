@echo off
rem RETARGET.BAT: drvmov over every card of the current directory:
rem     RETARGET A: C:          replace mode
rem     RETARGET D:             prefix mode
rem DOS's for goes into no subdirectories: run it in each directory of
rem cards.  Each card is run by a call of this file with /CARD first, so
rem that its errorlevel is seen; a shell without for (DOSBox's) can make
rem those calls itself: RETARGET /CARD CARD1.CRD A: C:
if "%1"=="" goto usage
if "%1"=="/CARD" goto card
for %%f in (*.CRD) do call %0 /CARD %%f %1 %2
goto end
:card
drvmov %2 %3 %4
if errorlevel 1 echo.
if errorlevel 1 echo %2 was not retargeted
goto end
:usage
echo usage: RETARGET olddrive newdrive, or RETARGET prefix
:end
